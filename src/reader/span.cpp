#include "reader/span.hpp"
