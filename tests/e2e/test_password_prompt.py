"""The online password question of the tray end to end: the real tray (offscreen, automation
interface) with its agent and the emulator's web API. An account that asks for its password
gets the dialog before the web page opens: a wrong password asks again, a locked account shows
the locked text, the right one with "remember" closes the dialog, tells agent "1" its settings
changed (hint 0x4000) and opens the page with a ticket the service accepts; a later page whose
ticket the service refuses as a disabled device shows the alert and the tray goes on."""
import os
import plistlib
import signal
import ssl
import unittest
import urllib.request

import test_statusapp
from agent_harness import LIMIT, BusMonitor
from session_harness import EmulatorProcess, write_account
from test_statusapp import STAND_IN, automation, poll
from zmremu import Account


class PasswordPromptTest(test_statusapp.StatusAppTest):
    def ui(self, method, *args):
        return automation(self.home.env, self.ui_name, method, *args)

    def visible(self, name):
        return "'visible': <true>" in self.ui("State", name)

    def test_password_dialog_outcomes_then_a_disabled_device(self):
        account = Account(rcid="R1", key="k-1", agent_id="1", account_id="101", email="ada@example.com")
        self.emu = EmulatorProcess([account], extra_args=["--web-api"])
        paths = write_account(self.home, self.emu, account, extra={"trace_level": 4, "ask_for_password": True})
        server = "127.0.0.1:%d" % self.emu.state["web_api_port"]
        with open(paths.server_info, "wb") as f:
            plistlib.dump({"api_server": server, "web_server": server}, f)
        self.home.env["ZMR_TEST_WEB_CA_FILE"] = self.emu.state["cert"]
        bin_folder = os.path.join(self.home.root, "bin")
        os.makedirs(bin_folder, mode=0o700)
        opener = os.path.join(bin_folder, "xdg-open")
        with open(opener, "w") as f:
            f.write(STAND_IN)
        os.chmod(opener, 0o700)
        self.home.env["PATH"] = bin_folder + os.pathsep + self.home.env.get("PATH", os.environ["PATH"])
        self.ui_name = "com.velko.UiAutomation.password%d" % os.getpid()
        self.home.env["VELKO_UI_AUTOMATION_NAME"] = self.ui_name
        self.emu.control("web_api_script", passwords={"ada@example.com": "Sekret-42x"})
        monitor = BusMonitor(self.home.env)
        self.addCleanup(monitor.close)
        tray = self.start_tray()
        self.assertTrue(self.ok_logins(1), self.dump())

        self.assertTrue(poll(lambda: self.ui("Click", "webService") == "(true,)"), self.dump())
        self.assertTrue(poll(lambda: self.visible("online_password_dialog")), self.dump())
        message = lambda: self.ui("Text", "online_password_message")

        def answer(password):
            self.assertEqual(self.ui("SetText", "online_password", password), "(true,)")
            self.assertEqual(self.ui("Click", "online_password_ok"), "(true,)")

        answer("wrong")
        self.assertTrue(poll(lambda: "not correct" in message()), message())
        self.emu.control("web_api_script", command="verifyAccount", code=116)
        answer("Sekret-42x")
        self.assertTrue(poll(lambda: "password locked" in message()), message())
        self.assertFalse(os.path.exists(opener + ".args"), "a page opened without the password")
        self.emu.control("web_api_script", command="verifyAccount", code=None)
        self.assertEqual(self.ui("Click", "online_password_remember"), "(true,)")
        answer("Sekret-42x")
        self.assertTrue(poll(lambda: not self.visible("online_password_dialog")), self.dump())
        self.assertTrue(monitor.wait_for("SettingsChanged", **{"agent-id": "1", "hint": "16384"}), self.dump())
        self.assertTrue(poll(lambda: os.path.exists(opener + ".args")), self.dump())
        with open(opener + ".args") as f:
            page = f.read().strip()
        self.assertTrue(page.startswith("https://%s/web/front/ticketlogin.jsp?ticket=" % server), page)
        context = ssl.create_default_context(cafile=self.emu.state["cert"])
        with urllib.request.urlopen(page, context=context, timeout=LIMIT) as answered:
            self.assertEqual(answered.status, 200)
        self.assertNotIn("Sekret-42x", self.log())
        with open(paths.user_info, "rb") as f:
            self.assertFalse(plistlib.load(f).get("ask_for_password"), "the remembered answer was not stored")

        # The device is disabled: the ticket request shows the alert, nothing opens, the tray runs.
        os.remove(opener + ".args")
        self.emu.control("web_api_script", command="generateLoginTicketFromSecret", code=69)
        self.assertEqual(self.ui("Click", "webService"), "(true,)")
        # The alert is a message box named after its title.
        self.assertTrue(poll(lambda: "QMessageBox_Device Disabled" in self.ui("List")), self.ui("List"))
        self.assertFalse(os.path.exists(opener + ".args"))
        self.assertIsNone(tray.poll(), "the tray ended")
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(timeout=LIMIT), 0, self.log())


def load_tests(loader, standard, pattern):
    """Only this file's tests: the tray's own ones run in test_statusapp."""
    return unittest.TestSuite(PasswordPromptTest(n) for n in sorted(vars(PasswordPromptTest)) if n.startswith("test_"))


if __name__ == "__main__":
    unittest.main()
