# mqgs_stage_resources(<target>): copies the repository's shaders/ into "resources/shaders" beside the program, the
# folder the renderer layer reads its shaders from, and keeps the copy current (a changed shader is copied again on
# the next build). Programs that share an output folder share one copy.
function(mqgs_stage_resources target)
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT folder)
        get_target_property(folder ${target} BINARY_DIR)
    endif()
    string(MAKE_C_IDENTIFIER "resources_${folder}" stage)
    if(NOT TARGET ${stage})
        file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/shaders ${CMAKE_SOURCE_DIR}/shaders/*)
        set(staged_files)
        foreach(file IN LISTS files)
            set(staged ${folder}/resources/shaders/${file})
            add_custom_command(OUTPUT ${staged}
                COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/shaders/${file} ${staged}
                DEPENDS ${CMAKE_SOURCE_DIR}/shaders/${file}
                VERBATIM)
            list(APPEND staged_files ${staged})
        endforeach()
        add_custom_target(${stage} DEPENDS ${staged_files})
    endif()
    add_dependencies(${target} ${stage})
endfunction()
