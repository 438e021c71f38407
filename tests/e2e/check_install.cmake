# Installs the build into a scratch prefix and checks what a desktop needs: the program, a valid launcher,
# the list-file type (by name and by first line) and the icon in the hicolor theme.
set(prefix ${WORK}/install)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

set(id com.quillmoor.Tombolix)

# Fails unless `text` holds `expected`.
function(require_contains text expected why)
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${why}")
    endif()
endfunction()
foreach(f bin/tombolix share/applications/${id}.desktop share/mime/packages/${id}.xml
          share/icons/hicolor/48x48/apps/${id}.png share/icons/hicolor/scalable/apps/${id}.svg)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

execute_process(COMMAND desktop-file-validate ${prefix}/share/applications/${id}.desktop
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR out MATCHES "error")
    message(FATAL_ERROR "desktop file: ${out}")
endif()
file(READ ${prefix}/share/applications/${id}.desktop desktop)
foreach(expected "Exec=tombolix %f" "Icon=${id}" "Categories=AudioVideo;Audio;Player;Qt;"
                 "MimeType=application/x-tombolix-list;")
    require_contains("${desktop}" "${expected}" "desktop file lacks ${expected}")
endforeach()

# The install itself compiled the type into the prefix's database: a desktop knows list files at once.
if(NOT EXISTS ${prefix}/share/mime/globs2)
    message(FATAL_ERROR "the install did not update the MIME database")
endif()
file(READ ${prefix}/share/mime/globs2 globs)
require_contains("${globs}" "application/x-tombolix-list:*.tb" "*.tb is not registered: ${globs}")
file(READ ${prefix}/share/mime/subclasses subclasses)
require_contains("${subclasses}" "application/x-tombolix-list text/plain" "not a subclass of text/plain")
file(STRINGS ${prefix}/share/mime/magic magic)
require_contains("${magic}" "Tombolix Save List" "the first line is not recognised")

# A staged install (a package's) leaves the database to the system it is installed on: the package must
# not carry a database of its own that would overwrite the system's.
set(stage ${WORK}/stage)
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install with DESTDIR failed")
endif()
if(NOT EXISTS ${stage}/usr/share/mime/packages/${id}.xml)
    message(FATAL_ERROR "staged install lacks the list-file type")
endif()
file(GLOB compiled ${stage}/usr/share/mime/globs2 ${stage}/usr/share/mime/mime.cache)
if(compiled)
    message(FATAL_ERROR "a staged install compiled a MIME database: ${compiled}")
endif()
