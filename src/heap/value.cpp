#include "heap/value.hpp"
