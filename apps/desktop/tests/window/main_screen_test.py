"""The main screen in the real application window: what the native side reports shows on it, in the
system's light or dark theme.

    LUMORA_DESKTOP=path/to/lumora_desktop scripts/in-netns /usr/bin/python3 -m unittest main_screen_test
"""

import os
import unittest

from webview import InspectedWindow
from window_test import Desktop

PROGRAM = os.environ.get("LUMORA_DESKTOP", "lumora_desktop")
SHOTS = os.environ.get("LUMORA_WINDOW_SHOTS", ".")

# The lines of the event log, without their time stamps (written in the webview's locale).
LOG_LINES = """(document.querySelector("[role=log]")?.textContent.split("\\n") ?? [])
  .map((line) => line.replace(/^\\d{1,2}[:.]\\d{2}[:.]\\d{2}(\\s*[AP]M)?\\s/i, ""))"""


class MainScreen(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    async def open(self, env=None):
        app = InspectedWindow(self.desktop, PROGRAM, env=env)
        self.addAsyncCleanup(app.close)
        await app.connect()
        return app

    async def test_shows_what_the_machine_offers(self):
        app = await self.open()
        # The one display of the X server, as the shell lists it.
        await app.wait_for("document.querySelector('.tile small')?.textContent === '1280×800'")
        self.assertEqual(await app.text(".tile strong"), "Весь экран")
        footer = await app.wait_for("document.querySelector('footer')?.textContent")
        self.assertRegex(footer, r"^linux · .*\d+\.\d+")
        # The namespace has no TV: the search ends with nothing found.
        hint = "Телевизоров не найдено. Откройте приложение Lumora на телевизоре — он появится в списке."
        await app.wait_for(f"document.querySelector('.search')?.textContent.startsWith({hint!r})", timeout=15)
        self.assertIn("поиск: устройств в сети — 0", await app.evaluate(LOG_LINES))

    async def test_follows_the_dark_theme(self):
        for theme, background in (("Adwaita", "rgb(244, 245, 247)"), ("Adwaita:dark", "rgb(21, 23, 26)")):
            with self.subTest(theme=theme):
                app = await self.open({"GTK_THEME": theme})
                await app.wait_for("document.querySelector('.search')?.textContent.includes('Искать снова')"
                                   " && !document.querySelector('.search').textContent.startsWith('Ищем')", timeout=15)
                self.assertEqual(await app.evaluate("getComputedStyle(document.body).backgroundColor"), background)
                name = "dark" if theme.endswith("dark") else "light"
                await app.screenshot(os.path.join(SHOTS, f"window-main-{name}.png"))
                await app.close()


if __name__ == "__main__":
    unittest.main()
