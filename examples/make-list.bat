@echo off
rem Writes the names of the files in a folder, one a line with CR LF, sorted by name, into a
rem map list for tarvok. Usage: make-list.bat FOLDER LIST
if "%~2"=="" (
    echo Usage: make-list.bat FOLDER LIST
    exit /b 1
)
dir /b /a-d /o:n "%~1" > "%~2"
