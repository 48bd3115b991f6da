# corvane_embed_info_plist(<target>
#     IDENTIFIER <bundle id> [VERSION <x.y.z.w>] [SHORT_VERSION <x.y.z>]
#     [EXECUTABLE <name>] [CONFIGURATION <plist fragment file>])
#
# Gives a program its information dictionary: an XML Info.plist, generated at build time
# with the git branch and revision, stored in the ELF section ".info_plist" of the target.
# The section is not loaded at run time; Bundle reads it back from the executable file.
# CONFIGURATION names a file with the "_Configuration" dictionary: a <dict> fragment or a whole
# property-list document holding one dictionary.

set(CORVANE_INFO_PLIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GenerateInfoPlist.cmake)

function(corvane_embed_info_plist target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;VERSION;SHORT_VERSION;EXECUTABLE;CONFIGURATION" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "corvane_embed_info_plist(${target}): IDENTIFIER is required")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT ARG_SHORT_VERSION)
    set(ARG_SHORT_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
  endif()
  if(NOT ARG_EXECUTABLE)
    # The file name the target really gets (OUTPUT_NAME, suffixes), not its CMake name.
    set(ARG_EXECUTABLE $<TARGET_FILE_NAME:${target}>)
  endif()
  set(configuration "")
  if(ARG_CONFIGURATION)
    get_filename_component(configuration ${ARG_CONFIGURATION} ABSOLUTE)
    if(NOT EXISTS ${configuration})
      message(FATAL_ERROR "corvane_embed_info_plist(${target}): no file ${configuration}")
    endif()
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.infoplist)
  set(plist ${dir}/Info.plist)
  set(asm ${dir}/info_plist.S)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${asm}.in
    "    .section .info_plist,\"\",@progbits\n"
    "    .incbin \"${plist}\"\n"
    "    .byte 0\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${asm}.in ${asm} COPYONLY)

  # Runs at every build so the revision stays current; the plist is only rewritten when it changes.
  add_custom_target(${target}_info_plist
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${plist}
      -DIDENTIFIER=${ARG_IDENTIFIER}
      -DVERSION=${ARG_VERSION}
      -DSHORT_VERSION=${ARG_SHORT_VERSION}
      -DEXECUTABLE=${ARG_EXECUTABLE}
      -DCONFIGURATION=${configuration}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -P ${CORVANE_INFO_PLIST_SCRIPT}
    BYPRODUCTS ${plist}
    COMMENT "Info.plist of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${asm})
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${plist})
  add_dependencies(${target} ${target}_info_plist)
  set_property(TARGET ${target} PROPERTY CORVANE_INFO_PLIST ${plist})
endfunction()
