# Run by CPack once the packages are built (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives every package with a shared library in /usr/lib a postinst
# and a postrm that only call ldconfig. Debian replaced such calls by the
# "activate-noawait ldconfig" trigger, which such a package of ours carries
# (packaging/control/NAME/triggers); this rebuilds it without those two
# scripts. Scripts that do anything else are left alone.
set(ldconfig_only_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_only_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    set(control "${tree}/DEBIAN")
    set(dropped FALSE)
    if(EXISTS "${control}/triggers")
        file(READ "${control}/triggers" triggers)
        foreach(script postinst postrm)
            if(triggers MATCHES "activate-noawait ldconfig" AND EXISTS "${control}/${script}")
                file(READ "${control}/${script}" text)
                if(text STREQUAL ldconfig_only_${script})
                    file(REMOVE "${control}/${script}")
                    set(dropped TRUE)
                endif()
            endif()
        endforeach()
    endif()
    if(dropped)
        execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
