@echo off
rem tarvok.bat: from a maps folder to map_index in one step. Double-click it, or drop the maps
rem folder onto it; beside it must lie tarvok.exe and make-list.exe. It lists the folder's maps
rem in map-list.txt beside itself and runs tarvok.exe on that list there, so that map_index
rem lands in this batch file's own folder, whatever the working folder was. Without a folder
rem it asks for one. Its last line says what happened; ERRORLEVEL 1 on any failure, an old
rem list and an old index as they were. make-list.exe does the work and prints every line:
rem cmd only hands it the folder, quoted, so that no letter of a path acts as a command.
rem Usage: tarvok.bat [FOLDER]
setlocal DisableDelayedExpansion
"%~dp0make-list.exe" --index "%~1"
