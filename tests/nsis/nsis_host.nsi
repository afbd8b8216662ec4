; An installer as integrators write one, built with makensis -NOCD in a folder holding the
; 32-bit Halvedo.dll and an api_com.dll. Its first lines are the NSIS code of the integrator's
; guide, word for word (readme_nsis_code compares them): it unpacks both into its plug-ins
; folder, loads api_com.dll by its full path first (NSIS restricts the DLL search path, so the
; one beside Halvedo.dll is not found on its own), calls ComSend_Str through the System plug-in
; and frees both modules. Then it shows what happens without them, and writes the results to
; results.txt beside itself.
Unicode true
OutFile "${OUT}"
RequestExecutionLevel user
SilentInstall silent

Section
  InitPluginsDir
  SetOutPath $PLUGINSDIR
  File Halvedo.dll
  File api_com.dll
  System::Call 'kernel32::LoadLibrary(t "$PLUGINSDIR\api_com.dll") p .r2'
  System::Call '$PLUGINSDIR\Halvedo.dll::ComSend_Str(m "abc") i .r0 ?u'
  System::Call 'kernel32::FreeLibrary(p r2)'
  StrCmp $0 "error" 0 +2
    MessageBox MB_ICONSTOP "Halvedo.dll or api_com.dll could not be loaded" /SD IDOK

  ; With api_com.dll freed, a Halvedo.dll in a folder of its own cannot be loaded: the call
  ; cannot be made. (A copy: under Wine a DLL that failed to load stays undeletable.)
  SetOutPath $PLUGINSDIR\alone
  File Halvedo.dll
  System::Call '$PLUGINSDIR\alone\Halvedo.dll::ComSend_Str(m "") i .r1 ?u'
  ; Loaded again, the empty text.
  System::Call 'kernel32::LoadLibrary(t "$PLUGINSDIR\api_com.dll") p .r2'
  System::Call '$PLUGINSDIR\Halvedo.dll::ComSend_Str(m "") i .r3 ?u'
  System::Call 'kernel32::FreeLibrary(p r2)'
  ; Freed, both files can be deleted (a loaded DLL cannot), and so $PLUGINSDIR removed.
  SetOutPath $EXEDIR
  Delete $PLUGINSDIR\Halvedo.dll
  Delete $PLUGINSDIR\api_com.dll
  StrCpy $4 "deleted"
  IfFileExists $PLUGINSDIR\Halvedo.dll 0 +2
    StrCpy $4 "kept"
  IfFileExists $PLUGINSDIR\api_com.dll 0 +2
    StrCpy $4 "kept"

  FileOpen $5 "$EXEDIR\results.txt" w
  FileWrite $5 "$0 $1 $3 $4"
  FileClose $5
SectionEnd
