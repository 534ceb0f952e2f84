@echo off
rem make-list.bat: writes the names of the files in a folder, one a line with CR LF, sorted
rem by name, into a map list for tarvok. Left out: folders, hidden and system files, map_index,
rem the list itself and the companions' own files. The list is written whole or not at all:
rem where this fails, it says why in one line, ends with ERRORLEVEL 1 and leaves an old list
rem as it was. make-list.exe, beside this file, does the work and prints every line: cmd only
rem hands it the two paths, quoted, so that no letter of a path acts as a command.
rem Usage: make-list.bat FOLDER LIST
setlocal DisableDelayedExpansion
if "%~2"=="" goto usage
"%~dp0make-list.exe" "%~1" "%~2"
exit /b %errorlevel%
:usage
echo Usage: make-list.bat FOLDER LIST
exit /b 1
