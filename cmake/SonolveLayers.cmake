# The libraries of ours stand in layers, lowest first. A library links only libraries of layers
# below its own, so no two of them can depend on each other, and a tool or test that needs a low
# layer does not drag in what sits above it. Configuring stops at the first link that breaks
# this, naming it.
set(sonolve_layers
    "pse;sonolve_test_engines;sonolve_juce_settings" # the engine: plain C++; the JUCE options
    "sonolve_variants;sonolve_juce;sonolve_models;sonolve_ui_data;sonolve_translations_data"
    "sonolve_model_crypto;sonolve_localisation;sonolve_test_main"
    "sonolve_processor"                              # an instance's audio, no window
    "sonolve_render;sonolve_instance;sonolve_host"   # the render tool; an instance's windows; the program's host
    "sonolve_standalone_ui"                          # the program's main window over its host
    "sonolve_app")

# Code that draws windows or runs the program's host.
set(sonolve_window_and_host_libraries sonolve_instance sonolve_standalone_ui sonolve_host sonolve_app sonolve_ui_data)

# Executables that process audio or files on the command line, and the tests below the windows:
# none of them may link window or host code.
set(sonolve_windowless_executables
    sonolve-render sonolve-pack sonolve-bench-render sonolve-demo
    processor_tests realtime_tests tool_tests
    fuzz_container fuzz_sealed_container fuzz_processor_state)

# The engine's tests and fuzz targets link no JUCE at all.
set(sonolve_plain_executables engine_tests fuzz_lite_model fuzz_full_model)

# What a target links directly: its own names, generator expressions like $<LINK_ONLY:x> undone.
function(sonolve_direct_links target out)
    set(links)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(more ${target} ${property})
        if(more)
            list(APPEND links ${more})
        endif()
    endforeach()
    set(names)
    foreach(link ${links})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(TARGET ${link} AND NOT link MATCHES "::")
            list(APPEND names ${link})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# Everything a target links, directly or through the libraries it links.
function(sonolve_all_links target out)
    set(seen)
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending current)
        sonolve_direct_links(${current} direct)
        foreach(link ${direct})
            if(NOT link IN_LIST seen)
                list(APPEND seen ${link})
                list(APPEND pending ${link})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(sonolve_layer_of target out)
    set(index 0)
    foreach(layer ${sonolve_layers})
        string(REPLACE ";" "|" members "${layer}")
        if(target MATCHES "^(${members})$")
            set(${out} ${index} PARENT_SCOPE)
            return()
        endif()
        math(EXPR index "${index} + 1")
    endforeach()
    set(${out} -1 PARENT_SCOPE)
endfunction()

function(sonolve_check_layers)
    foreach(layer ${sonolve_layers})
        foreach(library ${layer})
            if(NOT TARGET ${library})
                continue() # not built in this tree
            endif()
            sonolve_layer_of(${library} own)
            sonolve_direct_links(${library} direct)
            foreach(link ${direct})
                sonolve_layer_of(${link} theirs)
                if(theirs EQUAL -1)
                    message(FATAL_ERROR "layers: ${library} links ${link}, which has no layer in cmake/SonolveLayers.cmake")
                endif()
                if(NOT theirs LESS own)
                    message(FATAL_ERROR "layers: ${library} links ${link}, which is not in a lower layer")
                endif()
            endforeach()
        endforeach()
    endforeach()

    foreach(executable ${sonolve_windowless_executables})
        if(TARGET ${executable})
            sonolve_all_links(${executable} links)
            foreach(forbidden ${sonolve_window_and_host_libraries})
                if(forbidden IN_LIST links)
                    message(FATAL_ERROR "layers: ${executable} links ${forbidden} (window or host code)")
                endif()
            endforeach()
        endif()
    endforeach()
    foreach(executable ${sonolve_plain_executables})
        if(TARGET ${executable})
            sonolve_all_links(${executable} links)
            if("sonolve_juce" IN_LIST links)
                message(FATAL_ERROR "layers: ${executable} links JUCE")
            endif()
        endif()
    endforeach()
endfunction()
