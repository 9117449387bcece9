; The Windows installer: Tiklo.exe, tiklo-cli.exe and the simulated device
; server in Program Files\Tiklo, the server registered (as regsvr32 does), a
; Start-menu entry, and an uninstaller that undoes all of it. The build
; passes VERSION, TIKLO_EXE, TIKLO_CLI_EXE, SIMSERVER_DLL, ICON and OUTFILE.
; The installer itself is a 32-bit program: it runs the 64-bit regsvr32 with
; file-system redirection off, since it cannot load a 64-bit DLL itself.
!include "x64.nsh"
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

Section "Tiklo"
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "/oname=Tiklo.exe" "${TIKLO_EXE}"
  File "/oname=tiklo-cli.exe" "${TIKLO_CLI_EXE}"
  File "/oname=tiklo-simserver.dll" "${SIMSERVER_DLL}"
  ${DisableX64FSRedirection}
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\tiklo-simserver.dll"' $0
  ${EnableX64FSRedirection}
  StrCmp $0 0 +2
    DetailPrint "The simulated device server could not be registered (regsvr32: $0)"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Tiklo"
  CreateShortcut "$SMPROGRAMS\Tiklo\Tiklo.lnk" "$INSTDIR\Tiklo.exe"
  CreateShortcut "$SMPROGRAMS\Tiklo\Uninstall Tiklo.lnk" "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tiklo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Brenmark"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tiklo.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's settings (HKCU\Software\Brenmark) and log files stay.
Section "Uninstall"
  SetRegView 64
  ${DisableX64FSRedirection}
  ExecWait '"$SYSDIR\regsvr32.exe" /s /u "$INSTDIR\tiklo-simserver.dll"'
  ${EnableX64FSRedirection}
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
