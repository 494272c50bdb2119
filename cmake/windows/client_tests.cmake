# The configuration library's tests as Windows programs. tests/client/CMakeLists.txt declares them through
# falvorn_add_gtests, defined here for Windows: each runs under the private Wine, with the cases that
# cannot hold on Windows left out by name and the reason given below.

# The test helpers the configuration tests use: a temporary %USERPROFILE% home, the system-facts override,
# and the agents' stand-ins as Windows programs (the shell scripts of tests/support/fakes cannot run here).
add_library(falvorn_test_support STATIC ${FALVORN_ROOT}/tests/support/temp_home_windows.cpp
                                        ${FALVORN_ROOT}/tests/support/scoped_system_info.cpp)
target_link_libraries(falvorn_test_support PUBLIC falvorn_platform GTest::gtest)
target_compile_definitions(falvorn_test_support PUBLIC FALVORN_FAKES_DIR="${CMAKE_BINARY_DIR}/fakes"
                                                       FALVORN_TESTS_DIR="${FALVORN_ROOT}/tests")

# Programs that run on Windows; the others of tests/client are declared but not built.
set(FALVORN_WINDOWS_CLIENT_TESTS
    activation_record_test
    agent_settings_test
    agent_settings_toml_test
    agent_table_test
    codex_config_writer_test
    codex_launcher_env_file_test
    codex_launcher_test
    escaping_test
    managed_file_io_test
    openclaw_settings_test
    redaction_test
    tool_config_writer_test
    tool_output_test
    tool_profiles_test
    utc_time_test
)

# Cases left out on Windows: program, "Suite.Case pattern", "why" (scripts/check-windows prints them).
set(_posix_modes "POSIX permission bits: Windows has none (the owner-only access list is checked in files_windows_test)")
set(_links "the test makes a symbolic link, which mingw-w64's std::filesystem cannot (Wine has none either)")
set(FALVORN_WINDOWS_SKIPS
    codex_config_writer_test "WriteCodexConfig.FirstWriteCreatesThreeOwnerOnlyFilesWithoutBackup" "${_posix_modes}"
    codex_config_writer_test "WriteCodexConfig.RewriteRestoresOwnerOnlyPermissionsTheUserWidened" "${_posix_modes}"
    agent_settings_test "AgentSettingsToolTest.LinkedSettingsStayLinkedAndAnUnchangedFileIsStillTightened" "${_links}"
    agent_settings_test "ClaudeSettingsMerge.TheKeyHelperPrintsExactlyTheTokenWhereverTheEnvFileLies"
        "runs the key helper through /bin/sh, as Claude Code does where it finds one (Git Bash on Windows)"
    codex_config_writer_test "WriteCodexConfig.SymbolicLinkAtTheConfigurationIsReplacedAndItsTargetKept" "${_links}"
    codex_config_writer_test "CodexConfigWriterTool.OnlyARegularConfigurationIsReadEvenUnderForce" "${_links}"
    codex_config_writer_test "WriteCodexConfig.HomeIsExpandedAndResolved" "${_links}"
    tool_config_writer_test "ToolConfigWriter.HomeIsResolvedBeforePathsAreReported" "${_links}"
    tool_config_writer_test "ToolConfigWriter.WritesThreeFilesByteForByteWithOwnerOnlyMode" "${_posix_modes}"
    tool_config_writer_test "ToolConfigWriter.RewritesReportUpdatedAndRestoreOwnerOnlyMode" "${_posix_modes}"
    tool_profiles_test "ToolProfilesCli.OutputThatCannotBeWrittenIsNotSuccess" "it runs the tool through /bin/sh into /dev/full"
    managed_file_io_test "AtomicWrite.ReplacesAWidenedFileAndRestoresOwnerOnly" "${_posix_modes}"
    managed_file_io_test "AtomicWrite.ReplacesASymbolicLinkAndLeavesItsTargetAlone" "${_links}"
    codex_launcher_test "CodexLauncher.CommandPathsAreCheckedAsPathsAndNamesAreLookedUp" "${_links}"
)
set(_listing "")
set(_skips ${FALVORN_WINDOWS_SKIPS})
while(_skips)
    list(POP_FRONT _skips _program _pattern _reason)
    string(APPEND _listing "left out on Windows: ${_program} ${_pattern}: ${_reason}\n")
endwhile()
file(WRITE ${CMAKE_BINARY_DIR}/windows-skips.txt "${_listing}")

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

foreach(fake codex openclaw)
    add_executable(fake_${fake} EXCLUDE_FROM_ALL ${FALVORN_ROOT}/tests/support/fake_agent_windows.cpp)
    set_target_properties(fake_${fake} PROPERTIES OUTPUT_NAME ${fake}
                                                RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes)
    target_link_libraries(fake_${fake} PRIVATE falvorn_platform)
    target_link_options(fake_${fake} PRIVATE -municode)
endforeach()

add_subdirectory(${FALVORN_ROOT}/tests/client tests/client)
add_dependencies(codex_launcher_test fake_codex)
add_dependencies(openclaw_settings_test fake_openclaw)
