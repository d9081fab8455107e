#include "embed/release_apart.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace qv::embed {

void release_apart(std::vector<qv::Value> data) {
  try {
    std::thread([data = std::move(data)]() mutable { std::vector<qv::Value>().swap(data); }).detach();
  } catch (const std::system_error&) {
    // The data stays with the lambda that failed to start, and goes here.
  }
}

}  // namespace qv::embed
