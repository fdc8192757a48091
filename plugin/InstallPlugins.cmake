# Copies the built bundles into the per-user plugin folders of whoever runs the build
# (cmake -P, with LV2_BUNDLE and VST3_BUNDLE set): ~/.lv2/Sonolve.lv2 and ~/.vst3/Sonolve.vst3,
# replacing what an earlier install left there.
if(NOT DEFINED ENV{HOME} OR "$ENV{HOME}" STREQUAL "")
    message(FATAL_ERROR "HOME is not set: no per-user plugin folders to install into")
endif()

foreach(pair "${LV2_BUNDLE}|.lv2/Sonolve.lv2" "${VST3_BUNDLE}|.vst3/Sonolve.vst3")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    set(target "$ENV{HOME}/${target}")
    file(REMOVE_RECURSE "${target}")
    get_filename_component(parent "${target}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY "${source}/" DESTINATION "${target}")
    message(STATUS "Installed ${target}")
endforeach()
