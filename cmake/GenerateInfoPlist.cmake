# Writes an XML Info.plist for corvane_embed_info_plist(); run with cmake -P.

set(branch "")
set(revision "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE branch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(configuration_entry "")
if(CONFIGURATION)
  file(READ ${CONFIGURATION} fragment)
  string(STRIP "${fragment}" fragment)
  set(configuration_entry "\t<key>_Configuration</key>\n${fragment}\n")
endif()

set(content "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>${EXECUTABLE}</string>
\t<key>CFBundleIdentifier</key>
\t<string>${IDENTIFIER}</string>
\t<key>CFBundleInfoDictionaryVersion</key>
\t<string>6.0</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${VERSION}</string>
\t<key>VersionControl</key>
\t<dict>
\t\t<key>Branch</key>
\t\t<string>${branch}</string>
\t\t<key>Revision</key>
\t\t<string>${revision}</string>
\t</dict>
${configuration_entry}</dict>
</plist>
")

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
