add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(ORVANE_WERROR)
  target_compile_options(orvane_warnings INTERFACE -Werror)
endif()
if(ORVANE_SANITIZE OR ORVANE_FUZZ)
  # Halt on the first report of either sanitizer.
  target_compile_options(orvane_warnings INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                   -fno-omit-frame-pointer)
  target_link_options(orvane_warnings INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(ORVANE_FUZZ)
  target_compile_options(orvane_warnings INTERFACE -fsanitize=fuzzer-no-link)
endif()
