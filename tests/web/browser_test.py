#!/usr/bin/python3
"""The panel in a real browser: Debian's chromium, headless, driven through
chromium-driver by selenium, against zr4-dido-web on a free loopback port and
zr4-didod under vboard. Saves screenshots of the panel (wide and phone
width) to --screenshots.

    browser_test.py --web PATH --daemon PATH --vboard PATH --tool PATH --screenshots DIR [unittest arguments]
"""
import argparse
import json
import os
import sys
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import web_harness as h

SCREENSHOTS = None


def browser(folder):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(folder, "chromium-profile"), "--window-size=1200,860"]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(10)
    return driver


def post(web, pin, body):
    request = urllib.request.Request(web.url + "api/pins/" + pin, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


class Browser_Case(h.Servers_Case):
    web_keys = {}
    start_url = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.web = h.Web(cls.folder, cls.board, cls.web_keys)
            cls.web.wait_connected()
            cls.driver = browser(cls.folder)
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.web.stop()
        super().tearDownClass()

    def open_panel(self, url=None):
        self.driver.get(url or self.web.url)
        self.wait_live(True)

    def wait_live(self, live, timeout=5):
        h.wait_for(lambda: self.board_classes().count("offline") == (0 if live else 1), timeout,
                   "the panel to be " + ("live" if live else "greyed"))

    def board_classes(self):
        return self.driver.find_element(By.ID, "board").get_attribute("class").split()

    def card(self, pin):
        return self.driver.find_element(By.ID, "pin-" + pin)

    def shown_level(self, pin):
        return int(self.card(pin).get_attribute("data-level") or -1)


class Panel_Test(Browser_Case):
    def setUp(self):
        self.open_panel()

    def test_eight_pins_with_names_in_two_groups(self):
        groups = [[c.get_attribute("data-pin") for c in self.driver.find_elements(By.CSS_SELECTOR, "#%s .pin" % g)]
                  for g in ("group-a", "group-b")]
        self.assertEqual(groups, [["01", "02", "03", "04"], ["11", "12", "13", "14"]])
        names = {pin: self.card(pin).find_element(By.CLASS_NAME, "pin-name").text for pin in ("01", "02", "11", "12")}
        self.assertEqual(names, {"01": "lamp", "02": "fan", "11": "door", "12": "button"})
        self.assertEqual(self.card("11").find_element(By.CLASS_NAME, "pin-direction").text.lower(), "in")
        self.assertEqual(self.card("01").find_element(By.CLASS_NAME, "pin-direction").text.lower(), "out")
        # Inputs have no controls, outputs a switch and a pulse button.
        self.assertFalse(self.card("11").find_element(By.CLASS_NAME, "controls").is_displayed())
        self.assertTrue(self.card("01").find_element(By.CLASS_NAME, "switch").is_displayed())
        self.assertTrue(self.card("01").find_element(By.CLASS_NAME, "pulse").is_displayed())
        self.board.set_input("11", 1)
        h.wait_for(lambda: self.shown_level("11") == 1, 2, "door high")
        time.sleep(0.6)  # some timeline to show
        self.driver.save_screenshot(os.path.join(SCREENSHOTS, "panel.png"))
        self.board.set_input("11", 0)

    def test_switch_drives_the_output(self):
        switch = self.card("01").find_element(By.CLASS_NAME, "switch")
        start = self.board.level("01")
        switch.click()
        h.wait_for(lambda: self.board.level("01") == 1 - start, 5, "ZR4_DIDO -get 01 to read the new level")
        h.wait_for(lambda: self.shown_level("01") == 1 - start, 2, "the lamp")
        self.assertEqual(switch.get_attribute("aria-checked"), "true" if start == 0 else "false")
        # The keyboard does the same: the switch takes focus and Space.
        switch.send_keys(Keys.SPACE)
        h.wait_for(lambda: self.board.level("01") == start, 5, "the level back, by keyboard")

    def test_input_shows_within_a_second_and_on_its_timeline(self):
        self.driver.execute_script("window.notReloaded = true;")
        timeline = self.card("12").find_element(By.CLASS_NAME, "timeline")
        changes = int(timeline.get_attribute("data-changes"))
        level = self.shown_level("12")
        self.board.set_input("12", 1 - level)
        flipped = time.monotonic()
        h.wait_for(lambda: self.shown_level("12") == 1 - level, 1.0, "input 12 to show its new level")
        self.assertLess(time.monotonic() - flipped, 1.0)
        self.assertEqual(int(timeline.get_attribute("data-changes")), changes + 1)
        self.assertIn("changes shown", timeline.get_attribute("aria-label"))
        # The strip has drawn the two levels: its pixels hold the trace. It
        # draws four times a second, so the trace may be a quarter second away.
        def painted():
            return self.driver.execute_script("""
                const c = arguments[0], d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;""", timeline)
        self.assertGreater(h.wait_for(painted, 2.0, "the timeline to draw the trace"), 0)
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true;"))
        self.board.set_input("12", level)
        h.wait_for(lambda: self.shown_level("12") == level, 1.0, "input 12 back")

    def test_pulse_brings_the_output_back(self):
        self.assertEqual(post(self.web, "02", {"level": 0}), 200)
        h.wait_for(lambda: self.shown_level("02") == 0, 2, "fan low")
        self.driver.find_element(By.CSS_SELECTOR, "#pulse-ms option[value='1000']").click()
        self.card("02").find_element(By.CLASS_NAME, "pulse").click()
        started = time.monotonic()
        h.wait_for(lambda: self.board.level("02") == 1, 2, "the pulse to drive 02 high")
        h.wait_for(lambda: self.board.level("02") == 0, 4, "the pulse to end")
        self.assertGreater(time.monotonic() - started, 0.8)
        h.wait_for(lambda: self.shown_level("02") == 0, 2, "the page to show the end of the pulse")

    def test_phone_width_and_accessible_names(self):
        # Earlier tests' edges have latched inputs: cleared, so that only
        # the outputs' buttons show.
        for pin in ("11", "12", "13", "14"):
            self.assertEqual(post(self.web, pin, {"latched": False}), 200)
        h.wait_for(lambda: not [c for c in self.driver.find_elements(By.CLASS_NAME, "latch") if c.is_displayed()],
                   2, "no latch shown")
        self.driver.set_window_size(390, 844)
        try:
            time.sleep(0.3)
            overflow = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
            self.assertLessEqual(overflow, 0)
            self.driver.save_screenshot(os.path.join(SCREENSHOTS, "panel-phone.png"))
        finally:
            self.driver.set_window_size(1200, 860)
        buttons = [b for b in self.driver.find_elements(By.TAG_NAME, "button") if b.is_displayed()]
        self.assertEqual(len(buttons), 2 * sum(1 for c in self.driver.find_elements(By.CLASS_NAME, "pin")
                                               if c.get_attribute("data-direction") == "out"))
        for button in buttons:
            self.assertRegex(button.get_attribute("aria-label"), r"^(Switch|Pulse) output \d\d")
        # Tab reaches the first switch.
        body = self.driver.find_element(By.TAG_NAME, "body")
        for _ in range(5):
            body = self.driver.switch_to.active_element
            if "switch" in (body.get_attribute("class") or ""):
                break
            body.send_keys(Keys.TAB)
        self.assertIn("switch", self.driver.switch_to.active_element.get_attribute("class"))

    def test_an_input_shows_its_measures_and_its_latch_clears(self):
        self.addCleanup(self.board.set_input, "13", 0)  # ends the wave
        card = self.card("13")
        frequency = card.find_element(By.CLASS_NAME, "pin-frequency")
        self.board.wave("13=10::25")
        # Bounds that allow for polls late on a loaded machine.
        h.wait_for(lambda: frequency.text.endswith(" Hz") and 5 <= float(frequency.text.split()[0]) <= 15, 10,
                   "about 10 Hz on the card of 13")
        latch = card.find_element(By.CLASS_NAME, "latch")
        h.wait_for(latch.is_displayed, 2, "13's latch")
        self.assertEqual(card.get_attribute("data-latched"), "yes")
        # Pulses show when the daemon counts them.
        daemon = self.board.ask({"cmd": "get", "pins": [13]})["pins"][0]
        pulses = card.find_element(By.CLASS_NAME, "pin-pulses")
        h.wait_for(lambda: pulses.is_displayed() == ("pulses" in daemon), 2, "pulses shown as the daemon has them")
        self.assertFalse(self.card("01").find_element(By.CLASS_NAME, "pin-measure").is_displayed())
        self.driver.save_screenshot(os.path.join(SCREENSHOTS, "panel-measures.png"))
        self.board.set_input("13", 0)
        clear = latch.find_element(By.TAG_NAME, "button")
        self.assertEqual(clear.get_attribute("aria-label"), "Clear the latch of input 13")
        clear.click()
        h.wait_for(lambda: not latch.is_displayed(), 2, "13's latch cleared on the card")
        self.assertFalse(self.board.ask({"cmd": "get", "pins": [13]})["pins"][0]["latched"])
        # No edge says that the wave has stopped: the panel reads it again.
        h.wait_for(lambda: frequency.text == "0.00 Hz", 10, "the frequency to fall to 0 on the card")

    def test_daemon_restart_shows_and_recovers(self):
        self.board.stop()
        try:
            self.wait_live(False)
            self.assertIn("waiting", self.driver.find_element(By.ID, "connection").text)
            self.assertFalse(self.card("01").find_element(By.CLASS_NAME, "switch").is_enabled())
        finally:
            self.board.start()
        self.wait_live(True, timeout=10)
        self.board.set_input("11", 1)
        h.wait_for(lambda: self.shown_level("11") == 1, 2, "door high after the restart")
        self.board.set_input("11", 0)

    def test_web_server_restart_shows_and_recovers(self):
        port = self.web.port
        self.web.stop()
        self.wait_live(False)
        self.assertIn("reconnecting", self.driver.find_element(By.ID, "connection").text)
        type(self).web = h.Web(self.folder, self.board, {"listen": "127.0.0.1:%d" % port})
        self.web.wait_connected()
        self.wait_live(True, timeout=10)


class Read_Only_Panel_Test(Browser_Case):
    web_keys = {"read_only": "yes"}

    def test_no_controls_and_writes_refused(self):
        self.open_panel()
        self.assertEqual(len(self.driver.find_elements(By.CLASS_NAME, "pin")), 8)
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "button"), [])
        self.assertFalse(self.driver.find_element(By.ID, "pulse-setting").is_displayed())
        self.assertIn("read-only", self.driver.find_element(By.ID, "mode-note").text)
        self.assertEqual(post(self.web, "01", {"level": 1}), 403)
        # The page still follows the pins.
        self.board.set_input("11", 1)
        h.wait_for(lambda: self.shown_level("11") == 1, 2, "door high")
        self.board.set_input("11", 0)
        # A latch shows, with no button to clear it.
        h.wait_for(self.card("11").find_element(By.CLASS_NAME, "latch").is_displayed, 2, "door's latch")
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "button"), [])
        self.assertEqual(post(self.web, "11", {"latched": False}), 403)


class Password_Panel_Test(Browser_Case):
    @classmethod
    def setUpClass(cls):
        cls.folder_users = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zr4-web-users-%d" % os.getpid())
        with open(cls.folder_users, "w") as f:
            f.write("anna:%s\n" % h.crypt_hash("s3cret"))
        cls.web_keys = {"users_file": cls.folder_users}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        os.unlink(cls.folder_users)

    def test_needs_and_takes_the_password(self):
        self.assertEqual(post(self.web, "01", {"level": 1}), 401)
        self.driver.get(self.web.url)
        self.assertNotIn("ZR4 board", self.driver.title)
        self.open_panel(self.web.url.replace("http://", "http://anna:s3cret@"))
        start = self.board.level("01")
        self.card("01").find_element(By.CLASS_NAME, "switch").click()
        h.wait_for(lambda: self.board.level("01") == 1 - start, 5, "the switch to work with the password")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--screenshots", required=True)
    known, sys.argv[1:] = parser.parse_known_args()
    SCREENSHOTS = known.screenshots
    os.makedirs(SCREENSHOTS, exist_ok=True)
    h.parse_arguments()
    unittest.main(verbosity=2)
