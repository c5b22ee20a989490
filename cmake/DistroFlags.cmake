# The distribution's hardening flags, as Debian builds its own packages with them: the stack
# protector, format checks, _FORTIFY_SOURCE, a read-only relocation table bound at start
# (relro, now). Taken from dpkg-buildflags with every hardening feature on; its -g and -O2 are
# left out, the build type keeps deciding those. They go on what the packages ship, the three
# programs and every library of ours they link (quorvel_harden_shipped, called once all targets
# exist), not on the tests and benchmarks, which are built as before. Not in the sanitizer and fuzz builds (the
# sanitizers replace what fortify checks, and say so loudly when both are on), nor where
# there is no optimisation for _FORTIFY_SOURCE to work with.
option(QUORVEL_DISTRO_FLAGS "Build with dpkg-buildflags' hardening flags" ON)
find_program(QUORVEL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QUORVEL_DISTRO_FLAGS OR NOT QUORVEL_DPKG_BUILDFLAGS OR QUORVEL_SANITIZE OR WIN32
   OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
endif()

function(quorvel_buildflags kind out)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${QUORVEL_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        set(flags "")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*)$")
    set(${out} "${flags}" PARENT_SCOPE)
endfunction()

quorvel_buildflags(CPPFLAGS cppflags)
quorvel_buildflags(CXXFLAGS cxxflags)
quorvel_buildflags(LDFLAGS ldflags)
set(QUORVEL_HARDENING_COMPILE ${cppflags} ${cxxflags})
set(QUORVEL_HARDENING_LINK ${ldflags})
message(STATUS "Hardening flags (dpkg-buildflags): ${cppflags} ${cxxflags} ${ldflags}")

function(quorvel_harden_shipped)
    foreach(target quorvel quorvel-send quorvel-ird-sim quorvel_app quorvel_cli
                   quorvel_record quorvel_res quorvel_serial quorvel_session quorvel_sim
                   quorvel_transfer quorvel_ui quorvel_ui_core)
        if(NOT TARGET ${target})
            continue()
        endif()
        target_compile_options(${target} PRIVATE ${QUORVEL_HARDENING_COMPILE})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_link_options(${target} PRIVATE ${QUORVEL_HARDENING_LINK})
        endif()
    endforeach()
endfunction()
