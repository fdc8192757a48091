# Runs after JUCE's LV2 helper has written the bundle's Turtle (cmake -P, with BUNDLE and URI set),
# and corrects what lv2_validate finds in JUCE 7.0.5's output, and one thing of ours:
#   dsp.ttl       the plugin is a doap:Project (doap:maintainer and doap:release need one) and,
#                 as its class, an lv2:SpectralPlugin; the maintainer's mailbox is a mailto: IRI;
#                 parameters carry no lv2:portProperty (that property belongs to ports);
#                 the two atom ports are lv2:connectionOptional (Lv2MinimalHosts.cpp stands in
#                 for them when a host leaves them unconnected)
#   ui.ttl        ui:noUserResize is a feature, not extension data; opts:interface is extension
#                 data, not a feature
#   manifest.ttl  no preset for the single, nameless program (its state property is undefined)
# Each correction must apply: a JUCE that writes different Turtle stops the build here.

function(replace_once file_var from to what)
    string(FIND "${${file_var}}" "${from}" position)
    if(position EQUAL -1)
        message(FATAL_ERROR "FixLv2Turtle: ${what} not found; JUCE's LV2 Turtle has changed")
    endif()
    string(REPLACE "${from}" "${to}" result "${${file_var}}")
    set(${file_var} "${result}" PARENT_SCOPE)
endfunction()

set(tab "\t")

file(READ "${BUNDLE}/dsp.ttl" dsp)
replace_once(dsp "${tab}a lv2:Plugin ;\n${tab}doap:name" "${tab}a lv2:Plugin , lv2:SpectralPlugin , doap:Project ;\n${tab}doap:name" "the plugin's type")
string(REGEX REPLACE "foaf:mbox <([^:>]+@[^>]+)>" "foaf:mbox <mailto:\\1>" dsp "${dsp}")
replace_once(dsp "${tab}lv2:portProperty lv2:enumeration , lv2:toggled ;\n" "" "the Bypass parameter's port properties")
replace_once(dsp "${tab}${tab}a lv2:InputPort , atom:AtomPort ;\n"
    "${tab}${tab}a lv2:InputPort , atom:AtomPort ;\n${tab}${tab}lv2:portProperty lv2:connectionOptional ;\n" "the atom input port")
replace_once(dsp "${tab}${tab}a lv2:OutputPort , atom:AtomPort ;\n"
    "${tab}${tab}a lv2:OutputPort , atom:AtomPort ;\n${tab}${tab}lv2:portProperty lv2:connectionOptional ;\n" "the atom output port")
file(WRITE "${BUNDLE}/dsp.ttl" "${dsp}")

file(READ "${BUNDLE}/ui.ttl" ui)
replace_once(ui "${tab}${tab}opts:interface ,\n${tab}${tab}ui:noUserResize ,\n${tab}${tab}ui:resize ;"
    "${tab}${tab}opts:interface ,\n${tab}${tab}ui:resize ;" "the editor's extension data")
replace_once(ui "${tab}${tab}ui:noUserResize ,\n${tab}${tab}opts:interface ,\n${tab}${tab}opts:options ;"
    "${tab}${tab}ui:noUserResize ,\n${tab}${tab}opts:options ;" "the editor's optional features")
file(WRITE "${BUNDLE}/ui.ttl" "${ui}")

file(READ "${BUNDLE}/manifest.ttl" manifest)
# The preset is the manifest's last entry.
string(FIND "${manifest}" "\n<${URI}:preset1>" preset_start)
if(preset_start EQUAL -1)
    message(FATAL_ERROR "FixLv2Turtle: the program preset not found; JUCE's LV2 Turtle has changed")
endif()
math(EXPR preset_start "${preset_start} + 1")
string(SUBSTRING "${manifest}" 0 ${preset_start} manifest_without_preset)
file(WRITE "${BUNDLE}/manifest.ttl" "${manifest_without_preset}")
