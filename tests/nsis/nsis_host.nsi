; An installer as integrators write one: it unpacks Halvedo.dll and an api_com.dll into its
; plug-ins folder and calls ComSend_Str through the System plug-in, then writes the results to
; results.txt beside itself. NSIS restricts the DLL search path, so api_com.dll is loaded by its
; full path first: Halvedo.dll's import of it then binds to the loaded module.
Unicode true
OutFile "${OUT}"
RequestExecutionLevel user
SilentInstall silent

Section
  InitPluginsDir
  SetOutPath $PLUGINSDIR
  File "${DLLS}\Halvedo.dll"
  File "${DLLS}\api_com.dll"
  System::Call 'kernel32::LoadLibrary(t "$PLUGINSDIR\api_com.dll") p .r2'
  System::Call '$PLUGINSDIR\Halvedo.dll::ComSend_Str(m "from an installer") i .r0'
  System::Call '$PLUGINSDIR\Halvedo.dll::ComSend_Str(m "") i .r1'
  FileOpen $3 "$EXEDIR\results.txt" w
  FileWrite $3 "$0 $1"
  FileClose $3
SectionEnd
