add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(HV_WERROR)
  add_compile_options(-Werror)
endif()
if(HV_SANITIZE)
  # The driver is built without RTTI, so UBSan's vptr check (which needs type information) is left out.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(HV_SANITIZE_BUILD=1)
endif()
if(HV_FUZZ)
  # Every library is instrumented for coverage; the fuzz targets alone link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(HV_SANITIZE_BUILD=1 HV_FUZZ_BUILD=1)
endif()
if(HV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(HV_TSAN_BUILD=1)
endif()
