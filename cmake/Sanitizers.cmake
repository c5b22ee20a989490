# Sanitizer builds (see CMakePresets.json): QUORVEL_SANITIZE names the sanitizers, as the
# compiler's -fsanitize= takes them ("address,undefined", "thread"). Every target is built with
# them except the tools that run during the build itself (quorvel_without_sanitizers).
set(QUORVEL_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined / thread / empty")

if(QUORVEL_SANITIZE)
    # A report is a failure, not a warning that scrolls by: the first one ends the program.
    set(QUORVEL_SANITIZER_FLAGS
        -fsanitize=${QUORVEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${QUORVEL_SANITIZER_FLAGS})
    # GCC's own manual warns that its sanitizers raise false -Wmaybe-uninitialized reports
    # (here inside libstdc++'s std::regex and std::function); the plain build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
    add_link_options(${QUORVEL_SANITIZER_FLAGS})
endif()

# A program the build runs (the icon tool): built plain, because Debian's Qt is not built for
# ThreadSanitizer and an instrumented tool would abort the build on Qt's own threads.
function(quorvel_without_sanitizers target)
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
        get_target_property(options ${target} ${property})
        if(options)
            list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
            set_target_properties(${target} PROPERTIES ${property} "${options}")
        endif()
    endforeach()
endfunction()
