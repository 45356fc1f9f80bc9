# ddsctl_table_presets(TOOL): the preset tables of tablepresets.txt, each made
# by `TOOL table make` and pictured by `TOOL table show --png` into
# ${CMAKE_BINARY_DIR}/tables, and installed under share/qofonwex/tables.
# TOOL is the ddsctl target, so the presets are what the program makes.
include(GNUInstallDirs)
set(DDSCTL_TABLE_PRESETS ${CMAKE_CURRENT_LIST_DIR}/tablepresets.txt)

function(ddsctl_table_presets tool)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DDSCTL_TABLE_PRESETS})
  file(STRINGS ${DDSCTL_TABLE_PRESETS} lines REGEX "^[a-z]")
  set(dir ${CMAKE_BINARY_DIR}/tables)
  # In a sanitizer build the tool runs under LeakSanitizer, whose reports of
  # Qt's own platform objects the tests suppress the same way.
  set(run ${CMAKE_COMMAND} -E env LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp $<TARGET_FILE:${tool}>)
  set(outputs)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([a-z0-9-]+): +(.+)$")
      message(FATAL_ERROR "tablepresets.txt: not NAME: EXPR: ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(expression "${CMAKE_MATCH_2}")
    add_custom_command(
      OUTPUT ${dir}/${name}.table ${dir}/${name}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${run} table make "${expression}" -o ${dir}/${name}.table
      COMMAND ${run} table show ${dir}/${name}.table --png ${dir}/${name}.png
      DEPENDS ${tool} ${DDSCTL_TABLE_PRESETS}
      COMMENT "Table preset ${name}"
      VERBATIM)
    list(APPEND outputs ${dir}/${name}.table ${dir}/${name}.png)
    install(FILES ${dir}/${name}.table DESTINATION ${CMAKE_INSTALL_DATADIR}/qofonwex/tables)
  endforeach()
  add_custom_target(table_presets ALL DEPENDS ${outputs})
endfunction()
