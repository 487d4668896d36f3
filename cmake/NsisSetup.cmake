# qv_nsis_setup(<target> PROGRAM <exe target> VERSION <x.y.z> OUTPUT <setup.exe>): the Windows
# setup program of installer/windows/quorvanel.nsi around one build of a program, made with
# makensis (Debian's nsis) as part of the build.
function(qv_nsis_setup name)
  cmake_parse_arguments(S "" "PROGRAM;VERSION;OUTPUT" "" ${ARGN})
  find_program(QV_MAKENSIS makensis REQUIRED)
  set(script ${PROJECT_SOURCE_DIR}/installer/windows/quorvanel.nsi)
  add_custom_command(OUTPUT ${S_OUTPUT}
    COMMAND ${QV_MAKENSIS} -V2 -DPROGRAM=$<TARGET_FILE:${S_PROGRAM}> -DVERSION=${S_VERSION}
            -DICONS=${PROJECT_SOURCE_DIR}/icons -DOUTFILE=${S_OUTPUT} ${script}
    DEPENDS ${S_PROGRAM} ${script} ${PROJECT_SOURCE_DIR}/icons/icon.ico
    COMMENT "Making the setup program ${S_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${S_OUTPUT})
endfunction()
