#include "run_once.h"

#include <exception>

namespace kiv::scenarios {

std::optional<std::string> RunOnce::run(const Body& body) {
  // The lock is held across the body: that is what makes later callers wait
  // for the first one instead of racing it.
  std::lock_guard lock(mutex_);
  if (!ran_) {
    ran_ = true;
    try {
      failure_ = body();
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown failure during set-up";
    }
  }
  return failure_;
}

}  // namespace kiv::scenarios
