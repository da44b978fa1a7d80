// The failure of a regression scenario: its message is the verdict the harness
// shows. Scenario code throws it; the harness entry turns it into a failed
// test. A kiv::Stop raised by the engine on the scenario's own thread fails the
// scenario the same way.
#pragma once

#include <stdexcept>

namespace kiv::scenarios {

class ScenarioFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kiv::scenarios
