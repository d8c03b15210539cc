# Desktop integration: a menu entry for each program with its icon in the
# hicolor theme, the autostart entry that restores the service at login, and
# the manual pages of the programs in English and Russian. Included from
# data/CMakeLists.txt, so paths are relative to data/.

install(FILES
    desktop/zorvik-teacher.desktop
    desktop/zorvik-student.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The menu icons are the window icons; the theme directory names their size,
# and the logos are drawn 64 x 64.
set(ZORVIK_MENU_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
install(FILES teacher/img/logo.png DESTINATION ${ZORVIK_MENU_ICON_DIR} RENAME zorvik-teacher.png)
install(FILES student/img/logo.png DESTINATION ${ZORVIK_MENU_ICON_DIR} RENAME zorvik-student.png)

# A fixed path, whatever the prefix: desktop sessions read autostart entries
# from $XDG_CONFIG_DIRS, which is /etc/xdg unless a session sets it.
install(FILES autostart/zorvik-restore.desktop DESTINATION /etc/xdg/autostart)

set(ZORVIK_MANUAL_PAGES zorvik-teacher.1 zorvik-student.1 zorvik-httpd.1 zorvik-restore.1)
foreach(page IN LISTS ZORVIK_MANUAL_PAGES)
    install(FILES man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES man/ru/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1)
endforeach()
