// The stylesheet's two palettes, followed from the system's colour scheme; light and dark
// screenshots of a running cast are saved for people to look at.

import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { KITCHEN, LIVING_ROOM_TV, defaultScript, status } from "./fixtures";
import { PageLab, eventually, shotDir, startButton, text } from "./harness";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

// Computed colours of the page's main surfaces.
function colours(page: Page) {
  return page.evaluate(() => {
    const of = (selector: string, property: "backgroundColor" | "color") =>
      getComputedStyle(document.querySelector(selector)!)[property];
    return {
      page: of("body", "backgroundColor"),
      text: of("body", "color"),
      card: of(".card", "backgroundColor"),
      accent: of(".tile[aria-checked='true']", "backgroundColor"),
      stop: of(".start.stop", "backgroundColor"),
      pill: of(".pill", "backgroundColor"),
    };
  });
}

const PALETTES = {
  light: {
    page: "rgb(244, 245, 247)",
    text: "rgb(27, 31, 36)",
    card: "rgb(255, 255, 255)",
    accent: "rgb(234, 241, 255)",
    stop: "rgb(214, 69, 69)",
    pill: "rgb(255, 244, 214)",
  },
  dark: {
    page: "rgb(21, 23, 26)",
    text: "rgb(230, 232, 235)",
    card: "rgb(30, 33, 38)",
    accent: "rgb(29, 42, 71)",
    stop: "rgb(224, 92, 92)",
    pill: "rgb(51, 41, 15)",
  },
};

describe("the stylesheet", () => {
  for (const scheme of ["light", "dark"] as const) {
    it(`follows the ${scheme} colour scheme`, async () => {
      const { page } = await lab.open({
        colorScheme: scheme,
        script: {
          discover_receivers: () => [KITCHEN],
          discover_tvs: () => [LIVING_ROOM_TV],
          session_status: () => null,
          start_session: () => status({ room: "482913", pair_code: "615204" }),
        },
      });
      await eventually(() => text(page.locator(".search")), "Android TV виден в списке, пока на нём открыто приложение Lumora. Искать снова");
      await startButton(page).click();
      await eventually(() => text(page.locator(".pairing .code")), "615204");
      expect(await colours(page)).toEqual(PALETTES[scheme]);
      await page.screenshot({ path: path.join(shotDir(), `main-${scheme}.png`), fullPage: true });
    });
  }
});
