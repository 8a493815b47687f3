// Answers the program's modal boxes inside the test process, so no test can
// hang on one. Each box takes the next queued answer; a box with no answer
// queued fails the running test with its text and is answered Cancel/OK.
#ifndef LAUNCHER_TESTS_TESTDIALOGHOOK_H
#define LAUNCHER_TESTS_TESTDIALOGHOOK_H

#include <wx/modalhook.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TestDialogHook : public wxModalDialogHook
{
public:
    struct Shown
    {
        std::string message; // UTF-8
        std::string caption; // UTF-8
    };

    // The hook installed by the GUI test main.
    static TestDialogHook& Instance();

    // Queue the answer (wxID_YES, wxID_NO, wxID_OK, ...) for the next box;
    // `whileShown` runs while the box is up, before it is answered.
    void Answer(int id, std::function<void()> whileShown = {}) { m_answers.emplace_back(id, std::move(whileShown)); }

    // Boxes shown since the last Reset(), in order.
    const std::vector<Shown>& Seen() const { return m_seen; }
    // Forgets the boxes seen; fails the test if queued answers were not used.
    void Reset();

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::deque<std::pair<int, std::function<void()>>> m_answers;
    std::vector<Shown> m_seen;
};

#endif
