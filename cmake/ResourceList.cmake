# ravo_read_resource_list(<list file> <base folder> <types var> <ids var> <files var>)
# Reads "<type> <id> <file>" lines (blank lines and '#' comments skipped) into
# three parallel lists: numeric resource types, ids and absolute file paths.
# "@BINARY_DIR@" in a file name stands for the build folder (RAVO_RESOURCE_BINARY_DIR),
# for assets that the build makes.
function(ravo_read_resource_list listFile base outTypes outIds outFiles)
  file(STRINGS "${listFile}" lines)
  set(types "")
  set(ids "")
  set(files "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Z_0-9]+)[ \t]+([0-9]+)[ \t]+(.+)$")
      message(FATAL_ERROR "${listFile}: cannot read resource line '${line}'")
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(id "${CMAKE_MATCH_2}")
    set(file "${CMAKE_MATCH_3}")
    if(type STREQUAL "RCDATA")
      set(type 10)
    elseif(type STREQUAL "FONT")
      set(type 8)
    elseif(type STREQUAL "ICON")
      set(type 3)
    elseif(type STREQUAL "GROUP_ICON")
      set(type 14)
    elseif(NOT type MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${listFile}: unknown resource type '${type}'")
    endif()
    string(REPLACE "@BINARY_DIR@" "${RAVO_RESOURCE_BINARY_DIR}" file "${file}")
    if(NOT IS_ABSOLUTE "${file}")
      set(file "${base}/${file}")
    endif()
    list(APPEND types ${type})
    list(APPEND ids ${id})
    list(APPEND files "${file}")
  endforeach()
  set(${outTypes} "${types}" PARENT_SCOPE)
  set(${outIds} "${ids}" PARENT_SCOPE)
  set(${outFiles} "${files}" PARENT_SCOPE)
endfunction()

# ravo_embed_resources(<target> <list file>)
# Compiles the resources named in the list into <target> as the table that
# FindResourceW reads; the table is rebuilt when the list or a file changes.
function(ravo_embed_resources target listFile)
  get_filename_component(base "${listFile}" DIRECTORY)
  set(RAVO_RESOURCE_BINARY_DIR "${PROJECT_BINARY_DIR}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${listFile}")
  ravo_read_resource_list("${listFile}" "${base}" types ids files)
  set(out "${PROJECT_BINARY_DIR}/generated/ravo_resource_table.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DLIST=${listFile} -DBASE=${base} -DOUT=${out}
            -DRAVO_RESOURCE_BINARY_DIR=${PROJECT_BINARY_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS "${listFile}" ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
            ${PROJECT_SOURCE_DIR}/cmake/ResourceList.cmake
    COMMENT "Embedding resources"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # The table's bytes compile alone: they would only lengthen a combined source.
  set_source_files_properties("${out}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
