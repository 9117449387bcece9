// Identifiers of the resources in tiklo.rc and of the dialog's controls.
#pragma once

#define IDC_STATIC (-1)
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_TIKLO_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_STATUS 1000
#define IDC_CHECK_STEP 1001
#define IDC_THRESHOLD 1003
#define IDC_PERIOD 1004
// The About item of the system menu.
#define IDM_ABOUTBOX 0x0010
