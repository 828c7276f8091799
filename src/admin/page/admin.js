"use strict";
// The admin page and the sign-in page. Every text that comes from a package is set with
// textContent, never as markup. The page follows the catalogue by long-polling /api/widgets.

(() => {
  const $ = (id) => document.getElementById(id);

  // ---- The sign-in page: the server answers a wrong token with this page again and 401.
  const signin = $("signin");
  if (signin) {
    const nav = performance.getEntriesByType("navigation")[0];
    const status = nav && nav.responseStatus;
    const error = $("signin-error");
    if (status === 401) {
      error.textContent = "That token is not right.";
      error.hidden = false;
    } else if (status === 429) {
      error.textContent = "Too many failed attempts from this address: wait a minute.";
      error.hidden = false;
    }
    return;
  }

  const rows = $("rows");
  let csrf = "";
  let doc = null;
  const byPath = new Map(); // path -> its table row
  const pending = new Map(); // path -> the state a change not yet answered asks for

  function say(text) {
    const message = $("message");
    message.textContent = text;
    message.hidden = text === "";
  }

  async function api(path, body) {
    const init = {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: { "X-CSRF-Token": csrf },
    };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const answer = await fetch(path, init);
    if (answer.status === 401) {
      location.assign("/");
      throw new Error("signed out");
    }
    if (!answer.ok) {
      let text = "the server answered " + answer.status;
      try {
        const error = await answer.json();
        if (typeof error.error === "string") {
          text = error.error;
        }
      } catch (e) {
        // no JSON: the status says enough
      }
      throw new Error(text);
    }
    return answer;
  }

  async function act(button, path, body) {
    if (button) {
      button.disabled = true;
    }
    try {
      await api(path, body);
      say("");
    } catch (e) {
      say(capitalised(e.message) + ".");
    } finally {
      if (button) {
        button.disabled = button.id === "refresh" && doc !== null && doc.scanning;
      }
    }
  }

  function capitalised(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // ---- One row per package, kept and updated in place so that focus stays where it is.

  function cell(tr, className) {
    const td = document.createElement("td");
    td.className = className;
    tr.append(td);
    return td;
  }

  function makeRow(path) {
    const tr = document.createElement("tr");
    const check = cell(tr, "col-check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.id = "publish-" + byPath.size;
    const label = document.createElement("label");
    label.htmlFor = box.id;
    label.className = "visually-hidden";
    check.append(box, label);
    box.addEventListener("change", () => {
      const want = box.checked;
      pending.set(path, want);
      tr.classList.toggle("published", want);
      act(null, want ? "/api/publish" : "/api/unpublish", { paths: [path] }).finally(() => {
        pending.delete(path);
        if (doc) {
          render(doc);
        }
      });
    });
    cell(tr, "col-icon");
    const title = cell(tr, "col-title");
    title.append(document.createElement("span"));
    cell(tr, "col-version");
    cell(tr, "col-description");
    cell(tr, "col-path");
    tr.dataset.path = path;
    return tr;
  }

  function setText(element, text) {
    if (element.textContent !== text) {
      element.textContent = text;
    }
  }

  function fillRow(tr, p) {
    const [check, iconCell, titleCell, version, description, path] = tr.cells;
    const box = check.querySelector("input");
    const published = pending.has(p.path) ? pending.get(p.path) : p.published;
    box.checked = published;
    tr.classList.toggle("published", published);
    setText(check.querySelector("label"), "Publish " + (p.title || p.path));

    // By path, so that an icon follows its package when a scan sorts the rows. A rescan shows
    // the row without an icon until it is read again, so a changed icon is fetched anew.
    const iconKey = p.icon ? p.path : "";
    if (iconCell.dataset.key !== iconKey) {
      iconCell.dataset.key = iconKey;
      iconCell.replaceChildren();
      if (p.icon) {
        const img = document.createElement("img");
        img.src = "/api/icon?path=" + encodeURIComponent(p.path);
        img.alt = "";
        img.width = 49;
        img.height = 40;
        iconCell.append(img);
      }
    }

    const name = titleCell.firstChild;
    setText(name, p.title || "No title");
    name.className = p.title ? "title" : "title none";
    let why = titleCell.querySelector(".problem");
    if (p.problem) {
      if (!why) {
        why = document.createElement("span");
        why.className = "problem";
        titleCell.append(why);
      }
      setText(why, p.problem);
    } else if (why) {
      why.remove();
    }
    tr.classList.toggle("blank", !p.title);
    tr.classList.toggle("has-icon", p.icon);
    setText(version, p.version);
    setText(description, p.description);
    setText(path, p.path);
  }

  function render(next) {
    doc = next;
    const seen = new Set();
    let at = 0;
    for (const p of next.packages) {
      seen.add(p.path);
      let tr = byPath.get(p.path);
      if (!tr) {
        tr = makeRow(p.path);
        byPath.set(p.path, tr);
      }
      fillRow(tr, p);
      if (rows.children[at] !== tr) {
        rows.insertBefore(tr, rows.children[at] || null);
      }
      at++;
    }
    for (const [path, tr] of byPath) {
      if (!seen.has(path)) {
        tr.remove();
        byPath.delete(path);
      }
    }

    setText($("total"), String(next.total));
    setText($("published"), String(next.published));
    setText($("status"), next.status);
    const link = $("list-url");
    setText(link, next.listUrl);
    if (/^https?:\/\//.test(next.listUrl)) {
      link.href = next.listUrl;
    }
    const scan = $("scan");
    scan.hidden = !next.scanning;
    if (next.scanning) {
      const progress = $("progress");
      const { position, total } = next.progress || { position: 0, total: 0 };
      progress.max = Math.max(total, 1);
      progress.value = Math.min(position, progress.max);
      setText($("progress-label"), total > 0
        ? "Scanning: " + position + " of " + total + " packages"
        : "Scanning: looking for packages");
    }
    $("refresh").disabled = next.scanning;
    $("packages").hidden = next.packages.length === 0;
    $("empty").hidden = next.scanning || next.packages.length !== 0;
    setText($("live"), next.scanning ? "" : next.total + " widgets, " + next.published +
      " published");
  }

  // ---- Long poll: each answer is the document; the next request waits for a change of it.

  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

  async function follow() {
    let failures = 0;
    for (;;) {
      const since = doc === null ? "" : "?since=" + encodeURIComponent(String(doc.version));
      try {
        const answer = await fetch("/api/widgets" + since, {
          credentials: "same-origin",
          cache: "no-store",
        });
        if (answer.status === 401) {
          location.assign("/");
          return;
        }
        if (!answer.ok) {
          throw new Error("the server answered " + answer.status);
        }
        const next = await answer.json();
        if (failures > 0) {
          say("");
        }
        failures = 0;
        if (doc === null || next.version !== doc.version) {
          render(next);
        }
      } catch (e) {
        failures++;
        say("The connection to Tovimo Widgets is lost; trying again.");
        setText($("status"), "Not connected");
        await sleep(Math.min(1000 * failures, 10000));
      }
    }
  }

  async function start() {
    try {
      const answer = await fetch("/api/session", { credentials: "same-origin", cache: "no-store" });
      if (answer.status === 401) {
        location.assign("/");
        return;
      }
      csrf = (await answer.json()).csrf || "";
    } catch (e) {
      say("The connection to Tovimo Widgets is lost; reload the page to try again.");
      return;
    }
    const select = $("select-all");
    const deselect = $("deselect-all");
    const refresh = $("refresh");
    select.addEventListener("click", () => act(select, "/api/select-all"));
    deselect.addEventListener("click", () => act(deselect, "/api/deselect-all"));
    refresh.addEventListener("click", () => act(refresh, "/api/refresh"));
    $("sign-out").addEventListener("click", async () => {
      try {
        await api("/api/signout");
      } catch (e) {
        // signed out either way once the page is left
      }
      location.assign("/");
    });
    follow();
  }

  start();
})();
