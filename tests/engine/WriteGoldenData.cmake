# Runs every training/<variant>/make_golden.py into GOLDEN_DIR/<variant>; fails if any fails.
file(GLOB scripts ${TRAINING_DIR}/*/make_golden.py)
foreach(script ${scripts})
    get_filename_component(variant_dir ${script} DIRECTORY)
    get_filename_component(variant ${variant_dir} NAME)
    message(STATUS "Golden data for the ${variant} engine")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${TRAINING_DIR} ${PYTHON} ${script} --out ${GOLDEN_DIR}/${variant}
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${script} failed")
    endif()
endforeach()
