# The configuration library's tests as Windows programs. tests/client/CMakeLists.txt declares them through
# falvorn_add_gtests, defined here for Windows: each runs under the private Wine, with the cases that
# cannot hold on Windows left out by name and the reason given below.

# The test helpers the configuration tests use: a temporary %USERPROFILE% home, the system-facts override.
add_library(falvorn_test_support STATIC ${FALVORN_ROOT}/tests/support/temp_home_windows.cpp
                                        ${FALVORN_ROOT}/tests/support/scoped_system_info.cpp)
target_link_libraries(falvorn_test_support PUBLIC falvorn_platform GTest::gtest)
target_compile_definitions(falvorn_test_support PUBLIC FALVORN_FAKES_DIR="${FALVORN_ROOT}/tests/support/fakes"
                                                       FALVORN_TESTS_DIR="${FALVORN_ROOT}/tests")

# Programs that run on Windows; the others of tests/client are declared but not built.
# (the pure string and JSON tests, alike on every system, and those built around POSIX files are not).
set(FALVORN_WINDOWS_CLIENT_TESTS
    codex_config_writer_test
    codex_launcher_env_file_test
    redaction_test
    tool_config_writer_test
    tool_profiles_test
    utc_time_test
)

# Cases left out on Windows: "program", "Suite.Case pattern", "why".
set(FALVORN_WINDOWS_SKIPS)

add_custom_target(falvorn_windows_client_tests)
function(falvorn_add_gtests)
    cmake_parse_arguments(ARG "" "" "TESTS;LIBS;DEFINITIONS" ${ARGN})
    foreach(name ${ARG_TESTS})
        add_executable(${name} EXCLUDE_FROM_ALL ${FALVORN_ROOT}/tests/client/${name}.cpp)
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} falvorn_test_support GTest::gmock GTest::gtest_main)
        target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
        if(NOT name IN_LIST FALVORN_WINDOWS_CLIENT_TESTS)
            continue()
        endif()
        add_dependencies(falvorn_windows_client_tests ${name})
        set(filter "")
        set(skips ${FALVORN_WINDOWS_SKIPS})
        while(skips)
            list(POP_FRONT skips program pattern reason)
            if(program STREQUAL name)
                string(APPEND filter ":${pattern}")
            endif()
        endwhile()
        if(filter)
            string(SUBSTRING "${filter}" 1 -1 filter)
            add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${filter})
        else()
            add_test(NAME ${name} COMMAND ${name})
        endif()
        set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${FALVORN_WINE_ENVIRONMENT}")
    endforeach()
endfunction()

add_subdirectory(${FALVORN_ROOT}/tests/client tests/client)
