; The Windows installer: Tiklo.exe, tiklo-cli.exe and the simulated device
; server in Program Files\Tiklo, the server registered (as regsvr32 does), a
; Start-menu entry, an Add/Remove entry, and an uninstaller that undoes all
; of it. The build passes VERSION, TIKLO_EXE, TIKLO_CLI_EXE, SIMSERVER_DLL,
; ICON and OUTFILE, and builds it as a 64-bit program (-XTarget
; amd64-unicode), like the programs it installs.
;
; Files in use are never replaced or left behind with a success status:
; while a program of the installed folder runs (or another program has the
; server loaded), installing over it and uninstalling it change nothing and
; end with error level 2; run interactively, a box says so and offers Retry.
!include "LogicLib.nsh"
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Tiklo"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tiklo"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "Tiklo"
VIAddVersionKey /LANG=1033 "CompanyName" "Brenmark"
VIAddVersionKey /LANG=1033 "FileDescription" "Tiklo installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Brenmark"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tiklo"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var inUse
Var waited

; A program that runs, or a library that is loaded, cannot be opened for
; writing: that is the test, made on the very files to be replaced.
!macro CheckFileInUse FILE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $0 "${FILE}" a
    ${If} ${Errors}
      StrCpy $inUse 1
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

; Aborts (error level 2) while the installed files are still in use after
; 5 s and the user does not close them (silently: no one to ask).
!macro AbortWhileInUse WHAT
  StrCpy $waited 0
  ${Do}
    StrCpy $inUse 0
    !insertmacro CheckFileInUse "$INSTDIR\Tiklo.exe"
    !insertmacro CheckFileInUse "$INSTDIR\tiklo-cli.exe"
    !insertmacro CheckFileInUse "$INSTDIR\tiklo-simserver.dll"
    ${If} $inUse == 0
      ${Break}
    ${EndIf}
    ; A program closed just before is given a few seconds to let go.
    ${If} $waited < 10
      Sleep 500
      IntOp $waited $waited + 1
      ${Continue}
    ${EndIf}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tiklo is running from $INSTDIR (Tiklo.exe, tiklo-cli.exe or a program using its device server). Close it, then choose Retry. Cancel leaves Tiklo ${WHAT}." /SD IDCANCEL IDRETRY`
      Abort "Tiklo is running from $INSTDIR: nothing was changed."
    ${EndIf}
  ${Loop}
!macroend

Section "Tiklo"
  SetRegView 64
  !insertmacro AbortWhileInUse "as it is"
  SetOutPath "$INSTDIR"
  File "/oname=Tiklo.exe" "${TIKLO_EXE}"
  File "/oname=tiklo-cli.exe" "${TIKLO_CLI_EXE}"
  File "/oname=tiklo-simserver.dll" "${SIMSERVER_DLL}"
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\tiklo-simserver.dll"' $0
  ${If} $0 != 0
    Abort "The simulated device server could not be registered (regsvr32: $0)."
  ${EndIf}
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; Started from this folder (by the shortcut or from Explorer), Tiklo.exe
  ; writes its log files to the user's Documents\Tiklo: users cannot write here.
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Tiklo"
  CreateShortcut "$SMPROGRAMS\Tiklo\Tiklo.lnk" "$INSTDIR\Tiklo.exe"
  CreateShortcut "$SMPROGRAMS\Tiklo\Uninstall Tiklo.lnk" "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tiklo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Brenmark"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tiklo.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's settings (HKCU\Software\Brenmark) and log files stay.
Section "Uninstall"
  SetRegView 64
  !insertmacro AbortWhileInUse "installed"
  ExecWait '"$SYSDIR\regsvr32.exe" /s /u "$INSTDIR\tiklo-simserver.dll"'
  Delete "$INSTDIR\Tiklo.exe"
  Delete "$INSTDIR\tiklo-cli.exe"
  Delete "$INSTDIR\tiklo-simserver.dll"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tiklo\Tiklo.lnk"
  Delete "$SMPROGRAMS\Tiklo\Uninstall Tiklo.lnk"
  RMDir "$SMPROGRAMS\Tiklo"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
