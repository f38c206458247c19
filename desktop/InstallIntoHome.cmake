# Install step, run after everything else is installed: makes the install
# known where the user's system looks, then writes the list of what the
# install made, which uninstall.sh reads.
#
# When the prefix lies inside the home folder ($HOME, links resolved), each
# program gets a link in ~/.local/bin (on the PATH of Debian's default
# profile once the folder exists), the manual pages a link in
# ~/.local/share/man (which man finds from that PATH entry), and every
# other file of the prefix's share/ (the completion, the desktop entry, the
# icons) a link at the same place under $XDG_DATA_HOME (by default
# ~/.local/share). A file of the user's own at one of those places is left
# alone, with a warning. A prefix elsewhere, or a staged install (DESTDIR),
# leaves the home folder alone.
#
# Expects KODRELL_PROGRAMS (the programs' file names, at the prefix's root)
# and KODRELL_LINK_INTO_HOME (ON or OFF).
#
# The list, PREFIX/install-manifest.txt, has one line per thing made, its
# kind, a tab, its absolute path:
#   file  a file in the install folder
#   link  a link in the home folder to a file in the install folder
#   dir   a folder the install created in the home folder for its links

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(manifest "${prefix}/install-manifest.txt")

set(lines "")
set(share_files "")
foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(REPLACE "/./" "/" path "${path}")
    list(APPEND lines "file\t${path}")
    string(FIND "${path}" "${prefix}/share/" at)
    if(at EQUAL 0)
        list(APPEND share_files "${path}")
    endif()
endforeach()

# Whether the links go in, and where.
set(link_home OFF)
if(NOT KODRELL_LINK_INTO_HOME)
    message(STATUS "Not linked into the home folder (KODRELL_LINK_INTO_HOME is OFF)")
elseif(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Staged install into DESTDIR: nothing linked into the home folder")
elseif(NOT DEFINED ENV{HOME} OR NOT IS_ABSOLUTE "$ENV{HOME}")
    message(STATUS "HOME is not set: nothing linked into the home folder")
else()
    get_filename_component(home "$ENV{HOME}" REALPATH)
    get_filename_component(real_prefix "${prefix}" REALPATH)
    string(FIND "${real_prefix}/" "${home}/" at)
    if(at EQUAL 0)
        set(link_home ON)
    else()
        message(STATUS "${prefix} is outside the home folder: nothing linked into ~/.local")
    endif()
endif()

if(link_home)
    set(home "$ENV{HOME}")
    if(DEFINED ENV{XDG_DATA_HOME} AND IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
        set(data_home "$ENV{XDG_DATA_HOME}")
    else()
        set(data_home "${home}/.local/share")
    endif()

    # Pairs of link and the file it names.
    set(links "")
    foreach(program IN LISTS KODRELL_PROGRAMS)
        list(APPEND links "${home}/.local/bin/${program}" "${prefix}/${program}")
    endforeach()
    foreach(path IN LISTS share_files)
        string(LENGTH "${prefix}/share/" skip)
        string(SUBSTRING "${path}" ${skip} -1 relative)
        if(relative MATCHES "^man/")
            list(APPEND links "${home}/.local/share/${relative}" "${path}")
        else()
            list(APPEND links "${data_home}/${relative}" "${path}")
        endif()
    endforeach()

    list(LENGTH links count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET links ${i} link)
        list(GET links ${j} target)
        # A file of the user's own under one of the names (a program in
        # ~/.local/bin, a desktop entry, a completion, an icon, a manual page)
        # is left alone, and the uninstall, which removes only links into the
        # install folder, keeps it too: no earlier install put a file there
        # (only links, which an install takes over).
        if(EXISTS "${link}" AND NOT IS_SYMLINK "${link}")
            string(FIND "${link}" "${home}/.local/bin/" in_bin)
            if(in_bin EQUAL 0)
                message(WARNING "Not linking ${link}: a program of yours of that name is there")
            else()
                message(WARNING "Not linking ${link}: a file of yours of that name is there")
            endif()
            continue()
        endif()
        # The folders that are missing are made here and listed, so that the
        # uninstall removes them and no other.
        get_filename_component(folder "${link}" DIRECTORY)
        set(missing "")
        while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
            list(PREPEND missing "${folder}")
            get_filename_component(folder "${folder}" DIRECTORY)
        endwhile()
        foreach(folder IN LISTS missing)
            file(MAKE_DIRECTORY "${folder}")
            list(APPEND lines "dir\t${folder}")
        endforeach()
        message(STATUS "Linking: ${link}")
        file(CREATE_LINK "${target}" "${link}" SYMBOLIC RESULT failed)
        if(failed)
            message(WARNING "Cannot link ${link}: ${failed}")
        else()
            list(APPEND lines "link\t${link}")
        endif()
    endforeach()

    # Desktops watch these folders; the caches are refreshed where they
    # exist, so that a stale one cannot hide the new entry or icon.
    find_program(update_desktop_database update-desktop-database)
    if(update_desktop_database AND EXISTS "${data_home}/applications/mimeinfo.cache")
        execute_process(COMMAND "${update_desktop_database}" -q "${data_home}/applications" RESULT_VARIABLE ignored)
    endif()
    find_program(update_icon_cache gtk-update-icon-cache)
    if(update_icon_cache AND EXISTS "${data_home}/icons/hicolor/icon-theme.cache")
        execute_process(COMMAND "${update_icon_cache}" -q -t -f "${data_home}/icons/hicolor" RESULT_VARIABLE ignored)
    endif()
endif()

# An install over an earlier one keeps the folders and links that the
# earlier one made and this one did not, so that the uninstall still finds
# them.
if(EXISTS "$ENV{DESTDIR}${manifest}")
    file(STRINGS "$ENV{DESTDIR}${manifest}" earlier REGEX "^(dir|link)\t")
    foreach(line IN LISTS earlier)
        string(REGEX REPLACE "^[a-z]+\t" "" path "${line}")
        list(FIND lines "${line}" known)
        if(known EQUAL -1 AND (EXISTS "${path}" OR IS_SYMLINK "${path}"))
            list(APPEND lines "${line}")
        endif()
    endforeach()
endif()

list(APPEND lines "file\t${manifest}")
list(JOIN lines "\n" text)
message(STATUS "Installing: $ENV{DESTDIR}${manifest}")
file(WRITE "$ENV{DESTDIR}${manifest}" "${text}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}")
