# Install step: makes the installed Kodrell known to the user's desktop.
#
# Writes kodrell.desktop into $XDG_DATA_HOME/applications (by default
# ~/.local/share/applications), its Exec pointing to the executable in the
# install prefix (and its action 快速粘贴 to kodrell-pick beside it), and the icon into $XDG_DATA_HOME/icons/hicolor/<size>/apps.
# Expects KODRELL_DESKTOP_SOURCE (the desktop/ folder of the source tree)
# and KODRELL_EXECUTABLE (the executable's file name) to be set.
#
# A staged install (DESTDIR set, as packaging does) stays inside its stage
# and leaves the desktop alone.

if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Staged install into DESTDIR: desktop entry not installed")
    return()
endif()

if(DEFINED ENV{XDG_DATA_HOME} AND IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
    set(data_home "$ENV{XDG_DATA_HOME}")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(data_home "$ENV{HOME}/.local/share")
else()
    message(WARNING "Neither XDG_DATA_HOME nor HOME is set: desktop entry not installed")
    return()
endif()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(executable "${prefix}/${KODRELL_EXECUTABLE}")

# The freedesktop Desktop Entry format quotes an Exec argument that holds a reserved
# character, escapes ", `, $ and \ inside the quotes, doubles % (field
# codes), and then escapes every backslash once more as a string value.
function(kodrell_exec_argument path out)
    if(path MATCHES "[\n\r]")
        message(FATAL_ERROR "The install prefix holds a line break: ${path}")
    endif()
    set(arg "${path}")
    string(REPLACE "%" "%%" arg "${arg}")
    if(arg MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
        string(REPLACE "\\" "\\\\" arg "${arg}")
        string(REPLACE "\"" "\\\"" arg "${arg}")
        string(REPLACE "`" "\\`" arg "${arg}")
        string(REPLACE "$" "\\$" arg "${arg}")
        set(arg "\"${arg}\"")
    endif()
    string(REPLACE "\\" "\\\\" arg "${arg}")
    set(${out} "${arg}" PARENT_SCOPE)
endfunction()

kodrell_exec_argument("${executable}" KODRELL_EXEC)
# The quick picker, installed beside it, as the entry's action.
kodrell_exec_argument("${prefix}/kodrell-pick" KODRELL_PICK_EXEC)
string(REPLACE "\\" "\\\\" KODRELL_TRYEXEC "${executable}")

set(applications "${data_home}/applications")
set(entry "${applications}/kodrell.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${KODRELL_DESKTOP_SOURCE}/kodrell.desktop.in" "${entry}" @ONLY)

set(theme "${data_home}/icons/hicolor")
foreach(size 16 32 48 64 128 256)
    set(apps "${theme}/${size}x${size}/apps")
    message(STATUS "Installing: ${apps}/kodrell.png")
    file(MAKE_DIRECTORY "${apps}")
    file(COPY_FILE "${KODRELL_DESKTOP_SOURCE}/icons/hicolor/${size}x${size}/apps/kodrell.png"
        "${apps}/kodrell.png" ONLY_IF_DIFFERENT)
endforeach()

# Desktops watch these folders; the caches are refreshed where they exist,
# so that a stale one cannot hide the new entry or icon.
find_program(update_desktop_database update-desktop-database)
if(update_desktop_database AND EXISTS "${applications}/mimeinfo.cache")
    execute_process(COMMAND "${update_desktop_database}" -q "${applications}" RESULT_VARIABLE ignored)
endif()
find_program(update_icon_cache gtk-update-icon-cache)
if(update_icon_cache AND EXISTS "${theme}/icon-theme.cache")
    execute_process(COMMAND "${update_icon_cache}" -q -t -f "${theme}" RESULT_VARIABLE ignored)
endif()
