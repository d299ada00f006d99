// Resource and command numbers of Morvik. Every control that carries a number
// here also carries it as its objectName, so it can be found by that number.
#pragma once

// ---- menus, document templates, icons --------------------------------------
constexpr int IDR_MAINFRAME = 128;   // main menu, program icon, title string
constexpr int IDR_MorvikTYPE = 130;  // AI and replay document menu / string
constexpr int IDR_DIOTYPE = 313;     // DIO document menu, form 313
constexpr int IDR_AOTYPE = 316;      // AO document menu
constexpr int IDB_MENU_IMAGES = 179;
constexpr int IDB_MENU_IMAGES_24 = 319;

// ---- dialogs ---------------------------------------------------------------
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_DIO_FORM = 313;
constexpr int IDD_AO_FORM = 101;
constexpr int IDD_AI_PARAM = 316;
constexpr int IDD_AI_SEL_LINE = 329;  // CDlgAISelLine, CDlgAIReplaySelLine
constexpr int IDD_AI_DRAW_LEN = 330;  // CDlgModifyDrawLen

// ---- strings ---------------------------------------------------------------
constexpr int IDP_OLE_INIT_FAILED = 100;
constexpr int IDS_APP_TITLE = 128;
constexpr int IDS_DOC_STRING = 130;  // the document string of template 130
constexpr int IDS_WINDOWS_MANAGER = 132;
constexpr int AFX_IDS_APP_TITLE = 57344;

// ---- commands --------------------------------------------------------------
constexpr int ID_WINDOW_MANAGER = 131;
constexpr int ID_VIEW_APPLOOK_WIN_2000 = 210;
constexpr int ID_VIEW_APPLOOK_OFF_XP = 211;
constexpr int ID_VIEW_APPLOOK_WIN_XP = 212;
constexpr int ID_VIEW_APPLOOK_OFF_2003 = 213;
constexpr int ID_VIEW_APPLOOK_VS_2005 = 214;
constexpr int ID_VIEW_APPLOOK_OFF_2007_BLUE = 215;
constexpr int ID_VIEW_APPLOOK_OFF_2007_BLACK = 216;
constexpr int ID_VIEW_APPLOOK_OFF_2007_SILVER = 217;
constexpr int ID_VIEW_APPLOOK_OFF_2007_AQUA = 218;
constexpr int ID_VIEW_APPLOOK_FIRST = ID_VIEW_APPLOOK_WIN_2000;
constexpr int ID_VIEW_APPLOOK_LAST = ID_VIEW_APPLOOK_OFF_2007_AQUA;
constexpr int ID_VIEW_APPLOOK_DEFAULT = ID_VIEW_APPLOOK_VS_2005;

constexpr int ID_WINDOW_ITEM_AI = 32777;     // "窗口(&W)" of menu 130
constexpr int ID_AI_CALIBRATION = 32779;     // "AI 校准" of menu 130
constexpr int ID_WINDOW_ITEM_OTHER = 65535;  // "窗口(&W)" of menus 313 and 316
// Entries of "窗口(&W)": bring back (or to the front) one of the three windows
// that start-up opens.
constexpr int ID_WINDOW_DIO = 32800;  // "DIO Ctrl"
constexpr int ID_WINDOW_AO = 32801;   // "AO Ctrl"
constexpr int ID_WINDOW_AI = 32802;   // "AI Ctrl"

constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_FILE_PRINT_SETUP = 57606;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;
constexpr int ID_VIEW_TOOLBAR = 59392;  // toolbar and docking window list
constexpr int ID_VIEW_STATUS_BAR = 59393;

constexpr int AFX_IDW_MENUBAR = 59398;
constexpr int AFX_IDW_STATUS_BAR = 59393;
constexpr int ID_INDICATOR_PROGRESS = 1;  // status bar pane 1 (progress)
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// ---- private window messages (WM_USER + n) ---------------------------------
constexpr int WM_USER = 0x0400;
constexpr int WM_ACQ_PROGRESS = WM_USER + 1;  // main frame: activity indicator

// ---- AI parameter dialog 316 -----------------------------------------------
constexpr int IDC_AI_FIRST_CH = 1051;
constexpr int IDC_AI_LAST_CH = 1052;
constexpr int IDC_AI_RANGE = 1053;
constexpr int IDC_AI_TERMINAL = 1054;
constexpr int IDC_AI_RATE = 1005;
constexpr int IDC_AI_CLOCK = 1007;
constexpr int IDC_AI_SAMPLE_MODE = 1008;
constexpr int IDC_AI_TIMEOUT = 1006;
constexpr int IDC_AI_PER_CH_SAMPLE = 1012;
constexpr int IDC_AI_TRIG_EXT = 1011;
constexpr int IDC_AI_TRIG_EDGE_MODE = 1009;
constexpr int IDC_AI_TRIG_LEVEL_MODE = 1010;
constexpr int IDC_AI_TRIG_SOURCE = 1014;
constexpr int IDC_AI_TRIG_EDGE = 1015;
constexpr int IDC_AI_TRIG_AREA_SRC = 1017;
constexpr int IDC_AI_TRIG_LEVEL = 1016;
constexpr int IDC_AI_GO_ON_AFTER_GAP = 1019;  // check box: go on after lost samples
constexpr int IDC_AI_OK = 1030;
constexpr int IDC_AI_CANCEL = 1031;

// ---- channel selection 329 (both windows' dialogs) ------------------------
constexpr int IDC_SEL_LINE_LIST = 1036;    // check list of the channels
constexpr int IDC_SEL_LINE_ODD = 1037;     // "奇数通道"
constexpr int IDC_SEL_LINE_EVEN = 1038;    // "偶数通道"
constexpr int IDC_SEL_LINE_ALL = 1039;     // "所有通道"
constexpr int IDC_SEL_LINE_OK = 1030;      // "确定"
constexpr int IDC_SEL_LINE_CANCEL = 1031;  // "取消"

// ---- points shown 330: the edit, then IDOK and IDCANCEL --------------------
constexpr int IDC_DRAW_LEN = 1032;  // "显示点数"

// ---- DIO form 313: line n of each port -------------------------------------
constexpr int kDioInputIds[16] = {1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022,
                                  1023, 1024, 1033, 1034, 1035, 1036, 1037, 1038};
constexpr int kDioOutputIds[16] = {1025, 1027, 1029, 1031, 1026, 1028, 1030, 1032,
                                   1039, 1040, 1041, 1042, 1043, 1044, 1045, 1046};
constexpr int IDT_DIO_POLL = 314;

// ---- AO form 101: per channel 0..3 -----------------------------------------
constexpr int kAoRangeIds[4] = {1079, 1080, 1081, 1082};
constexpr int kAoTrackbarIds[4] = {1071, 1073, 1075, 1077};
constexpr int kAoValueIds[4] = {1072, 1074, 1076, 1078};
constexpr int kAoOutputIds[4] = {1083, 1085, 1087, 1089};
constexpr int kAoPeriodicIds[4] = {1084, 1086, 1088, 1090};
