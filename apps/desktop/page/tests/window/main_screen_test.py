"""The main screen in the real application window: what the native side reports shows on it, in the
system's light or dark theme, and a cast to another device started and stopped.

    LUMORA_DESKTOP=path/to/lumora_desktop scripts/in-netns /usr/bin/python3 -m unittest main_screen_test
"""

import os
import unittest

from webview import InspectedWindow
from window_test import SEARCH_ENDS, Desktop

PROGRAM = os.environ.get("LUMORA_DESKTOP", "lumora_desktop")
SHOTS = os.environ.get("LUMORA_WINDOW_SHOTS", ".")

# The lines of the event log, without their time stamps (written in the webview's locale).
LOG_LINES = """(document.querySelector("[role=log]")?.textContent.split("\\n") ?? [])
  .map((line) => line.replace(/^\\d{1,2}[:.]\\d{2}[:.]\\d{2}(\\s*[AP]M)?\\s/i, ""))"""

# What the destination card says when the search found nothing.
NOTHING_FOUND = "Телевизоров не найдено. Откройте приложение Lumora на телевизоре — он появится в списке."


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
        await app.wait_for(f"document.querySelector('.search')?.textContent.startsWith({NOTHING_FOUND!r})",
                           timeout=SEARCH_ENDS)
        self.assertIn("поиск: устройств в сети — 0", await app.evaluate(LOG_LINES))

    async def test_casts_to_another_device_and_stops(self):
        app = await self.open()
        await app.wait_for(f"document.querySelector('.search')?.textContent.startsWith({NOTHING_FOUND!r})",
                           timeout=SEARCH_ENDS)
        await app.click_button("Начать трансляцию")
        # The in-process signaling server's room code, and the desktop's addresses in this network
        # namespace (the default port left out).
        pairing = await app.wait_for("""(() => {
          const values = [...document.querySelectorAll('.pairing dd')].map((dd) => dd.textContent);
          return values.length === 2 && /^\\d{6}$/.test(values[1]) ? values : null;
        })()""", timeout=20)
        self.assertEqual(sorted(pairing[0].split(" или ")), ["10.77.0.1", "10.77.0.2"])
        await app.click_button("Остановить")
        await app.wait_for(f"{LOG_LINES}.includes('сессия завершена')", timeout=15)
        await app.wait_for("[...document.querySelectorAll('button')].some("
                           "(b) => b.textContent === 'Начать трансляцию' && !b.disabled)")

    async def test_follows_the_dark_theme(self):
        for theme, background in (("Adwaita", "rgb(244, 245, 247)"), ("Adwaita:dark", "rgb(21, 23, 26)")):
            with self.subTest(theme=theme):
                app = await self.open({"GTK_THEME": theme})
                await app.wait_for("document.querySelector('.search')?.textContent.includes('Искать снова')"
                                   " && !document.querySelector('.search').textContent.startsWith('Ищем')", timeout=SEARCH_ENDS)
                self.assertEqual(await app.evaluate("getComputedStyle(document.body).backgroundColor"), background)
                name = "dark" if theme.endswith("dark") else "light"
                await app.screenshot(os.path.join(SHOTS, f"window-main-{name}.png"))
                await app.close()


if __name__ == "__main__":
    unittest.main()
