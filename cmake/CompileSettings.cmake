# Compile settings shared by every target: warnings and sanitizers.
add_library(kiv_settings INTERFACE)
target_compile_options(kiv_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers
  # An ignored Result is an ignored error, in every build; `(void)` where meant.
  -Werror=unused-result)
if(KIV_WERROR)
  target_compile_options(kiv_settings INTERFACE -Werror)
endif()
if(KIV_SANITIZE)
  target_compile_options(kiv_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kiv_settings INTERFACE -fsanitize=address,undefined)
endif()
if(KIV_TSAN)
  target_compile_options(kiv_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kiv_settings INTERFACE -fsanitize=thread)
endif()

# Link settings of executables: the plug-in installs one dorv file that must
# run alone, so the C++ runtime and SQLite are linked in.
add_library(kiv_exe_settings INTERFACE)
if(KIV_STATIC AND NOT KIV_SANITIZE AND NOT KIV_TSAN)
  target_link_options(kiv_exe_settings INTERFACE -static)
endif()
