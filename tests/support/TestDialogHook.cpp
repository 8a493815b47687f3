/*
 * Records each modal box in m_seen as it opens and answers it from the front of m_answers, while
 * Reset() checks that this queue was used up.
 */
#include "support/TestDialogHook.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

TestDialogHook& TestDialogHook::Instance()
{
    static TestDialogHook hook;
    return hook;
}

void TestDialogHook::Reset()
{
    EXPECT_TRUE(m_answers.empty()) << m_answers.size() << " queued answer(s) were never asked for";
    m_answers.clear();
    m_seen.clear();
}

int TestDialogHook::Enter(wxDialog* dialog)
{
    Shown shown;
    shown.caption = dialog->GetTitle().utf8_string();
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog))
    {
        shown.message = box->GetMessage().utf8_string();
        if (shown.caption.empty())
            shown.caption = box->GetTitle().utf8_string();
    }
    m_seen.push_back(shown);

    if (m_answers.empty())
    {
        ADD_FAILURE() << "unexpected box \"" << shown.caption << "\": " << shown.message;
        // A Yes/No box gets No, other boxes get OK. Any result but wxID_NONE keeps the real box
        // from being shown.
        return (dialog->GetAffirmativeId() == wxID_YES) ? wxID_NO : wxID_OK;
    }
    // Copied and removed first, so a callback that opens another box gets the next answer.
    const std::pair<int, std::function<void()>> answer = m_answers.front();
    m_answers.pop_front();
    if (answer.second)
        answer.second();
    return answer.first;
}

void TestDialogHook::Exit(wxDialog*)
{
}
