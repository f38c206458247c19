# Install step: writes the desktop entry into the prefix's
# share/applications, its Exec pointing to the executable in the install
# prefix and its action 快速粘贴 to kodrell-pick beside it
# (InstallIntoHome.cmake links it, with the icons, where the user's
# desktop looks). Expects KODRELL_DESKTOP_SOURCE (the desktop/ folder of the
# source tree), KODRELL_DESKTOP_STAGING (a folder of the build to write it in
# first) and KODRELL_EXECUTABLE (the executable's file name) to be set.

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

set(entry "${KODRELL_DESKTOP_STAGING}/kodrell.desktop")
configure_file("${KODRELL_DESKTOP_SOURCE}/kodrell.desktop.in" "${entry}" @ONLY)
file(INSTALL "${entry}" DESTINATION "${prefix}/share/applications")
