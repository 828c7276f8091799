"use strict";
// The lines of selected.txt that match no package: kept until someone drops them, so a package
// that is away for a while (a late mount, a deploy) comes back published. This part of the page
// lists them, each with a Drop button, from the documents the main script takes.
(() => {
  const section = document.getElementById("missing");
  if (section === null) {
    return;
  }
  const count = document.getElementById("missing-count");
  const list = document.getElementById("missing-lines");
  const note = document.getElementById("missing-message");
  let csrf = "";
  let shown = null; // the lines on screen, as JSON

  function say(text) {
    note.textContent = text;
    note.hidden = text === "";
  }

  function show(lines) {
    const key = JSON.stringify(lines);
    if (key === shown) {
      return;
    }
    shown = key;
    count.textContent = String(lines.length);
    section.hidden = lines.length === 0;
    list.replaceChildren(...lines.map((line) => {
      const item = document.createElement("li");
      const text = document.createElement("code");
      text.textContent = line;
      const drop = document.createElement("button");
      drop.type = "button";
      drop.textContent = "Drop";
      drop.setAttribute("aria-label", "Drop the line " + line);
      drop.addEventListener("click", () => forget(line, drop));
      item.append(text, " ", drop);
      return item;
    }));
  }

  async function forget(line, button) {
    button.disabled = true;
    try {
      const answer = await fetch("/api/forget", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
        body: JSON.stringify({ paths: [line] }),
      });
      if (!answer.ok) {
        const body = await answer.json().catch(() => ({}));
        say("The line was not dropped: " + (body.error || answer.statusText));
        button.disabled = false;
        return;
      }
      say("");
    } catch (error) {
      say("The line was not dropped: the program cannot be reached (" + error.message + ")");
      button.disabled = false;
    }
  }

  let lines = [];
  let filter = "all";

  function update() {
    show(lines);
    // Asked for by the filter, the part shows even with nothing in it, and says so.
    section.hidden = lines.length === 0 && filter !== "missing";
  }

  // The main script hands over every document it takes, and the filter's choice.
  document.addEventListener("tovimo:document", (event) => {
    const doc = event.detail;
    if (doc && Array.isArray(doc.missing)) {
      lines = doc.missing;
      update();
    }
  });
  document.addEventListener("tovimo:filter", (event) => {
    filter = event.detail;
    update();
  });

  fetch("/api/session", { credentials: "same-origin", cache: "no-store" })
    .then((answer) => (answer.ok ? answer.json() : {}))
    .then((session) => { csrf = session.csrf || ""; })
    .catch(() => {}); // the main script reports an unreachable program
})();
