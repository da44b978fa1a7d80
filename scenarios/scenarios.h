// The two regression scenarios of the listener's alarm firing. Each runs a
// real listener for a fresh agent on a background thread, schedules one alarm
// and requires that it has fired within five seconds.
//
// A scenario returns normally when it passes and throws ScenarioFailure with
// its message when it fails; a failed set-up throws ScenarioFailure or
// kiv::Stop. The listeners they start run on until the process ends. Both may
// run at once on different threads: their agents differ.
#pragma once

namespace kiv::scenarios {

// An alarm already due when the listener starts is fired by its start-up scan.
void startup_scan_still_fires_within_5s();

// An alarm written two seconds ahead while the listener's loop runs, with the
// agent busy (no idle-ready marker), fires while the loop waits.
void mid_iteration_alarm_fires_within_5s();

}  // namespace kiv::scenarios
