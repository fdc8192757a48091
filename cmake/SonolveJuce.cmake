# JUCE, compiled once into one static library that every layer above the engine links, so that
# the tests, tools and the program all see the same modules with the same settings.

add_library(sonolve_juce_settings INTERFACE)
target_compile_definitions(sonolve_juce_settings INTERFACE
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_ALSA=1
    JUCE_JACK=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# The plugin tests load the built VST3 through JUCE's own host: with the plugins, the shared
# library hosts VST3 too (so the tests need no second copy of JUCE).
if(SONOLVE_PLUGINS)
    target_compile_definitions(sonolve_juce_settings INTERFACE JUCE_PLUGINHOST_VST3=1)
endif()

add_library(sonolve_juce STATIC)
target_link_libraries(sonolve_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_dsp
        juce::juce_cryptography
        juce::juce_gui_extra
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    PUBLIC
        sonolve_juce_settings
        juce::juce_recommended_config_flags)

# The JACK client carries the product's name, the one the identity header is made from (JUCE
# would call it "JUCEJack"). Only the unit that opens the client needs it.
set_source_files_properties(${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp PROPERTIES
    COMPILE_DEFINITIONS "JUCE_JACK_CLIENT_NAME=\"${PROJECT_NAME}\"")

# The modules' include paths and their JUCE_MODULE_AVAILABLE_* definitions are private usage
# requirements of the module targets: hand them on to whoever links the library, the paths as
# system headers, so that our warnings are about our code.
target_include_directories(sonolve_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:sonolve_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(sonolve_juce INTERFACE
    $<TARGET_GENEX_EVAL:sonolve_juce,$<TARGET_PROPERTY:sonolve_juce,COMPILE_DEFINITIONS>>)
set_target_properties(sonolve_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

# In the sanitizer tree JUCE's own units keep AddressSanitizer (it catches our code handing JUCE a
# buffer too small) but not UndefinedBehaviorSanitizer nor the fuzzer's coverage hooks: JUCE's own
# undefined behaviour is not ours to mend (7.0.5 copies an empty MemoryBlock with memcpy from a
# null pointer, for one), and the two together nearly doubled the time of compiling JUCE there.
# Everything of ours keeps every check, JUCE's headers included.
if(SONOLVE_ASAN_UBSAN)
    file(GLOB juce_module_units "${JUCE_MODULES_DIR}/*/*.cpp")
    set_source_files_properties(${juce_module_units} PROPERTIES
        COMPILE_OPTIONS "-fno-sanitize=undefined;-fno-sanitize=fuzzer-no-link")
endif()

# Most of the time spent compiling a unit that uses JUCE goes into reading JUCE's headers. The two
# targets with a dozen such units (the interface library and the plugin) read them once, from a
# precompiled header: measured here, it costs two units' time to write (GCC; one under clang) and
# saves a third to three quarters of every unit. Smaller targets gain nothing.
function(sonolve_precompile_juce target)
    target_precompile_headers(${target} PRIVATE <juce_audio_processors/juce_audio_processors.h>)
    # A target that compiles JUCE itself (the plugin) must not hand its module units the header
    # early: each unit sets its own options before including it.
    file(GLOB juce_units "${JUCE_MODULES_DIR}/*/*.cpp")
    set_source_files_properties(${juce_units} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
