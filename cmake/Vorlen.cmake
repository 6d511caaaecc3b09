# Helpers shared by every folder of the build.

# vorlen_add_subdirectories(): adds each direct child folder that carries a CMakeLists.txt.
function(vorlen_add_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${child})
        if(rel IN_LIST VORLEN_SKIP_DIRS)
            continue()
        endif()
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# vorlen_test_seconds(VAR seconds): a test's time limit or budget, stretched in sanitized trees.
function(vorlen_test_seconds var seconds)
    math(EXPR scaled "${seconds} * ${VORLEN_TEST_TIME_FACTOR}")
    set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# vorlen_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with CTest as a single test, so that the
# suite's output stays readable and CTest's summary counts suites.
function(vorlen_add_gtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vltestsupport GTest::gtest GTest::gmock Threads::Threads)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    vorlen_test_seconds(T_TIMEOUT ${T_TIMEOUT})
    set(env "QT_QPA_PLATFORM=offscreen" "VORLEN_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "VORLEN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    list(APPEND env ${T_ENV})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${env}")
endfunction()
