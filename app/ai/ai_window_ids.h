// Numbers of the AI window: forms, menus, controls, commands, timers and the
// private messages of its frame and views.
#pragma once

#include <QtGlobal>

#include "display/scope_ids.h"
#include "res/resource.h"

namespace morvik {

// ---- forms and menus -------------------------------------------------------
constexpr int IDD_AI_INFO_FORM = 327;                    // measurement bar
constexpr int IDD_AI_SETUP_FORM = 328;                   // setup bar
constexpr int IDR_AI_WAVE_MENU = IDR_SCOPE_WAVE_MENU;    // context menu in waveform mode
constexpr int IDR_AI_DIGIT_MENU = IDR_SCOPE_DIGIT_MENU;  // context menu in number mode

// ---- setup bar 328 -----------------------------------------------------------
constexpr int IDC_AI_SAVE = 1038;     // "存盘"
constexpr int IDC_AI_START = 1034;    // "开始"
constexpr int IDC_AI_STOP = 1035;     // "停止"
constexpr int IDC_AI_REPLAY = 1054;   // "回放"
constexpr int IDC_AI_PARAMS = 1033;   // "设置参数"
constexpr int IDC_AI_SUMMARY = 1032;  // settings summary

// ---- display view ----------------------------------------------------------
constexpr int IDC_AI_WAVE_CTRL = 22;
constexpr int IDC_AI_DIGIT_CTRL = 23;

// ---- measurement bar 327 ---------------------------------------------------
constexpr int IDC_INFO_CHANNEL = 1052;
constexpr int IDC_INFO_VPP = 1032;
constexpr int IDC_INFO_VMAX = 1033;
constexpr int IDC_INFO_VMIN = 1034;
constexpr int IDC_INFO_X0 = 1035;
constexpr int IDC_INFO_X1 = 1036;
constexpr int IDC_INFO_DX = 1037;
constexpr int IDC_INFO_INV_DX = 1039;
constexpr int IDC_INFO_Y0 = 1038;
constexpr int IDC_INFO_Y1 = 1040;
constexpr int IDC_INFO_DY = 1041;
constexpr int IDT_INFO_REFRESH = 328;
constexpr int kInfoRefreshMs = 100;

// ---- context-menu commands: the scope panel's (display/scope_ids.h) -------
constexpr int ID_AI_SEL_LINE = ID_SCOPE_SEL_LINE;
constexpr int ID_AI_AUTO_RANGE = ID_SCOPE_AUTO_RANGE;
constexpr int ID_AI_WAVE_MODE = ID_SCOPE_WAVE_MODE;
constexpr int ID_AI_DIGIT_MODE = ID_SCOPE_DIGIT_MODE;
constexpr int ID_AI_DRAW_LEN = ID_SCOPE_DRAW_LEN;
constexpr int ID_AI_VOLT_MODE = ID_SCOPE_VOLT_MODE;
constexpr int ID_AI_HEX_MODE = ID_SCOPE_HEX_MODE;

// ---- private messages (numbered per receiving class) -------------------------
constexpr int WM_ACQ_START = WM_USER + 1;         // CAIFrame
constexpr int WM_ACQ_STOP = WM_USER + 2;          // CAIFrame
constexpr int WM_ACQ_ENDED = WM_USER + 2;         // CAISetupFormView
constexpr int WM_DATA_READY = WM_USER + 3;        // CAIDigitWaveView
constexpr int WM_SETTINGS_CHANGED = WM_USER + 1;  // CAIDigitWaveView, CAIInfoView

// Texts of the window's own messages.
inline constexpr const char kMsgCreateRecordFailed[] = "创建存盘文件失败";
// "存盘" is ticked but no file was chosen: the run does not start.
inline constexpr const char kMsgNoRecordFile[] =
    "已勾选“存盘”但没有选择存盘文件，采集没有开始。请重新勾选“存盘”选择文件，或取消勾选";
// A write to the recording file failed during a run (for example a full
// disk); the run has been ended.
inline constexpr const char kMsgWriteRecordFailed[] = "写入存盘文件失败，采集已停止";
// The status bar after the library reported lost samples and the run went
// on: %1 how many places so far, %2 the scan after which samples are
// missing, %3 the library's text.
inline constexpr const char kMsgGapMarked[] = "数据间断 %1：第 %2 次扫描后丢失（%3），采集继续";
// Added when the gap could not be written to the gap file (%1 its path).
inline constexpr const char kMsgGapFileFailed[] = "（无法写入间断文件 %1）";
// The card failed and is not there again (unplugged): %1 its index.
inline constexpr const char kMsgCardGone[] =
    "采集卡 %1 已断开，没有找到同一块采集卡。请重新连接采集卡后再按“开始”";
// A run with 0 points per channel would read empty blocks without end; it is
// refused before anything is said to the card.
inline constexpr const char kMsgNoPointsPerChannel[] =
    "每通道采集点数为0，无法开始采集，请在“设置参数”中修改采集点数";

// A window that takes the numbered messages above.
class CMessageTarget {
public:
    virtual ~CMessageTarget() = default;
    virtual qintptr WindowProc(int message, qintptr wParam, qintptr lParam) = 0;
    // Handled at once, on the calling (window) thread.
    qintptr SendMessage(int message, qintptr wParam = 0, qintptr lParam = 0) {
        return WindowProc(message, wParam, lParam);
    }
};

}  // namespace morvik
