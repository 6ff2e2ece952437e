#pragma once
// A state is a member function of the owner that takes an event: entry or exit. A transition
// sends exit to the current state, stores the new one and sends it entry. Entering the state that
// is already current runs its exit and entry again: callers rely on that to restart a state.
namespace velko {

template <class Owner>
class CStateMachine {
public:
    enum EEvent { kEntry = 0, kExit = 1 };
    using State = void (Owner::*)(int event);

    explicit CStateMachine(Owner* owner) : m_Owner(owner) {}
    CStateMachine(const CStateMachine&) = delete;
    CStateMachine& operator=(const CStateMachine&) = delete;

    void Transition(State state) {
        State previous = m_State;
        if (previous) (m_Owner->*previous)(kExit);
        m_State = state;
        if (state) (m_Owner->*state)(kEntry);
    }
    bool IsIn(State state) const { return m_State == state; }
    State Current() const { return m_State; }

    // Sends exit to the current state and returns to the empty state. The owner calls it from its
    // own destructor, while its members still live.
    void Terminate() {
        State previous = m_State;
        m_State = nullptr;
        if (previous) (m_Owner->*previous)(kExit);
    }

protected:
    ~CStateMachine() = default;

private:
    Owner* m_Owner;
    State m_State = nullptr;  // the empty state: ignores both events
};

}  // namespace velko
