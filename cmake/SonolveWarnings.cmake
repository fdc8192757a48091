# Every target of ours compiles with -Wall -Wextra, and clean. JUCE's headers come in as system
# headers (cmake/SonolveJuce.cmake), so what shows is ours; the engine adds stricter checks of its
# own (engine/CMakeLists.txt). The targets that compile JUCE's own units (sonolve_juce, the
# plugins) take the warnings on our sources only.

# The targets defined in a directory and all below it.
function(sonolve_targets_below directory out)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory ${subdirectories})
        sonolve_targets_below(${subdirectory} below)
        list(APPEND targets ${below})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(sonolve_warn_every_target)
    sonolve_targets_below(${PROJECT_SOURCE_DIR} targets)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR target MATCHES "^sonolve_juce$|^sonolve_plugin|^juce_")
            continue()
        endif()
        # A switch over an enum that misses a value is an error: the variants rely on it.
        target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=switch)
    endforeach()
endfunction()
