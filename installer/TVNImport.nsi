; The installer of TVNImport, built with makensis from the Windows build
; (makensis works in this folder; BIN_DIR and OUT_FILE are absolute):
;   makensis -DVERSION=1.2.3 -DBIN_DIR=<folder of TVNImport.exe> \
;            -DOUT_FILE=<...>\TVNImport-Setup-1.2.3.exe installer/TVNImport.nsi
;
; It installs into the TALVORN folder, found as the program finds it: the
; registry value MainPath (SOFTWARE\KVD Software Systems\TALVORN, under
; HKEY_LOCAL_MACHINE, else HKEY_CURRENT_USER). Without one it asks, with
; C:\KVD\ as the default, and records the folder as MainPath, since the
; program's association names MainPath's TVNImport.exe. /S installs
; silently, /D=FOLDER (last on the command line, unquoted) sets the folder.
;
; It copies TVNImport.exe and tvntool.exe, runs TVNImport.exe once without
; an argument (the file-type registration), and adds an Add/Remove Programs
; entry and an uninstaller. The uninstaller removes the two programs, the
; association's keys, the MainPath it wrote (never one it found) and its
; own entry; the database, its EDocuments and the logs stay.

!ifndef VERSION
  !error "makensis -DVERSION=... is required"
!endif
!ifndef BIN_DIR
  !error "makensis -DBIN_DIR=... is required"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "TVNImport-Setup-${VERSION}.exe"
!endif

; A 64-bit installer: the programs are 64-bit and read the 64-bit registry.
Target amd64-unicode
Unicode true
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "TVNImport"
!define PROGID "TVNImport.Wendelfarix"
!define TALVORN_KEY "SOFTWARE\KVD Software Systems\TALVORN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TVNImport"
!define UNINSTALLER "TVNImport-Uninstall.exe"
!define FILE_EXTS "Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.zlv"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
Icon "../app/res/TVNImport.ico"
UninstallIcon "../app/res/TVNImport.ico"
; The machine's classes and Add/Remove Programs are written.
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

; No copyright line in the version information.
!pragma warning disable 9100
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"

Var foundMainPath  ; "1" when MainPath was in the registry

Page directory skipWhenFound
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  StrCpy $foundMainPath ""
  ReadRegStr $0 HKLM "${TALVORN_KEY}" "MainPath"
  ${If} $0 == ""
    ReadRegStr $0 HKCU "${TALVORN_KEY}" "MainPath"
  ${EndIf}
  ${If} $0 != ""
    StrCpy $foundMainPath "1"
  ${EndIf}
  ; /D= has set $INSTDIR already and wins; else MainPath, else C:\KVD.
  ${If} $INSTDIR == ""
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${Else}
      StrCpy $INSTDIR "C:\KVD"
    ${EndIf}
  ${EndIf}
FunctionEnd

; The folder is asked only when MainPath did not name it.
Function skipWhenFound
  ${If} $foundMainPath == "1"
    Abort
  ${EndIf}
FunctionEnd

Section "TVNImport"
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/TVNImport.exe"
  File "${BIN_DIR}/tvntool.exe"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The association names MainPath's TVNImport.exe: without a MainPath the
  ; chosen folder becomes it, and the uninstaller removes it again.
  ${If} $foundMainPath != "1"
    WriteRegStr HKLM "${TALVORN_KEY}" "MainPath" "$INSTDIR\"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "WroteMainPath" 1
  ${EndIf}

  ; The file-type registration: TVNImport.exe without an argument (exit
  ; code 33).
  DetailPrint "Registering the .zlv file type"
  ExecWait '"$INSTDIR\TVNImport.exe"' $0
  ${If} $0 != 33
    DetailPrint "TVNImport.exe ended with $0"
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\TVNImport.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=TVNImport.exe /S=0K" $1 $2 $3
  ${GetSize} "$INSTDIR" "/M=tvntool.exe /S=0K" $4 $2 $3
  IntOp $1 $1 + $4
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\TVNImport.exe"
  Delete "$INSTDIR\tvntool.exe"
  Delete "$INSTDIR\${UNINSTALLER}"

  ; The keys the registration writes, for the machine and for this user.
  DeleteRegKey HKLM "SOFTWARE\Classes\.zlv"
  DeleteRegKey HKLM "SOFTWARE\Classes\${PROGID}"
  DeleteRegKey HKLM "SOFTWARE\Classes\Applications\TVNImport.exe"
  DeleteRegKey HKCU "Software\Classes\.zlv"
  DeleteRegKey HKCU "Software\Classes\${PROGID}"
  DeleteRegKey HKCU "${FILE_EXTS}"

  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "WroteMainPath"
  ${If} $0 == 1
    DeleteRegValue HKLM "${TALVORN_KEY}" "MainPath"
    DeleteRegKey /ifempty HKLM "${TALVORN_KEY}"
    DeleteRegKey /ifempty HKLM "SOFTWARE\KVD Software Systems"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, 0, 0)
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
