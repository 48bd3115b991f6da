# Writes an XML Info.plist for corvane_embed_info_plist(); run with cmake -P.
#
# Inputs: OUTPUT, IDENTIFIER, VERSION, SHORT_VERSION, EXECUTABLE, SOURCE_DIR and optionally
# CONFIGURATION, a file holding the "_Configuration" dictionary: either a bare <dict>...</dict>
# fragment or a whole property-list document whose top value is that dictionary.

# Text placed in XML content must have its markup characters escaped.
function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(branch "")
set(revision "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE branch RESULT_VARIABLE branch_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision RESULT_VARIABLE revision_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Outside a repository (a source archive) both stay empty rather than carrying error text.
  if(NOT branch_result EQUAL 0)
    set(branch "")
  endif()
  if(NOT revision_result EQUAL 0)
    set(revision "")
  endif()
endif()

foreach(name IDENTIFIER VERSION SHORT_VERSION EXECUTABLE)
  xml_escape(${name} "${${name}}")
endforeach()
xml_escape(branch "${branch}")
xml_escape(revision "${revision}")

set(configuration_entry "")
if(CONFIGURATION)
  file(READ "${CONFIGURATION}" fragment)
  # A whole document: keep only the value inside <plist>.
  string(REGEX REPLACE "<\\?xml[^>]*\\?>" "" fragment "${fragment}")
  string(REGEX REPLACE "<!DOCTYPE[^>]*>" "" fragment "${fragment}")
  string(REGEX REPLACE "<plist[^>]*>" "" fragment "${fragment}")
  string(REPLACE "</plist>" "" fragment "${fragment}")
  string(STRIP "${fragment}" fragment)
  if(NOT fragment MATCHES "^<dict>.*</dict>$" AND NOT fragment MATCHES "^<dict */>$")
    message(FATAL_ERROR "${CONFIGURATION}: the configuration must be one <dict> value")
  endif()
  set(configuration_entry "\t<key>_Configuration</key>\n\t${fragment}\n")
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
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
