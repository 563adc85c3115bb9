# Makes de_DE.UTF-8, a locale with a decimal comma, in DIR, for a test run with LOCPATH=DIR.
# localedef exits non-zero for mere warnings, so the locale's folder is what counts.
if(NOT EXISTS "${DIR}/de_DE.UTF-8/LC_NUMERIC")
    file(MAKE_DIRECTORY "${DIR}")
    execute_process(COMMAND localedef -i de_DE -f UTF-8 "${DIR}/de_DE.UTF-8"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
endif()
if(NOT EXISTS "${DIR}/de_DE.UTF-8/LC_NUMERIC")
    message(FATAL_ERROR "localedef could not make de_DE.UTF-8 in ${DIR} (${status}): ${output}\n"
                        "It needs the Debian package locales.")
endif()
