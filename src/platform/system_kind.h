// Which kind of system this build is for, as a constant, so that engine code
// can choose a behaviour without preprocessor conditions of its own.
#pragma once

namespace kiv::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace kiv::platform
