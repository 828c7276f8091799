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

  // ---- The admin page. The model is every package by path; the table shows only the rows in
  // view (plus a margin) of those the search, the filter and the sort leave, so that thousands
  // of packages cost no more to draw than a screenful.

  const rowsBody = $("rows");
  const table = $("packages");
  const OVERSCAN = 5; // rows drawn beyond each edge of the view, for the keyboard and scrolls
  const LONG_POLL_ABORT = 210000; // beyond the server's longest wait: the network has gone quiet
  let csrf = "";
  let doc = null; // the status part of the last document
  let connected = null; // null: not yet known
  const packages = new Map(); // path -> package, as the API gives it, plus its search text
  let ordered = []; // every package, in catalogue order
  let shown = []; // what the search, the filter and the sort leave
  const pending = new Map(); // path -> the state a tick not yet answered asks for
  const rowErrors = new Map(); // path -> why its last tick did not happen
  const busy = new Set(); // buttons whose request is under way
  let lastBulk = null; // {label, paths, publish}: what Undo reverses
  let sortKey = "title";
  let sortDown = false;
  let rowHeight = 64; // px; measured from the rows drawn
  let detailsFor = null; // the button that opened the details, to give focus back

  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  const number = new Intl.NumberFormat();

  function say(element, text) {
    const e = typeof element === "string" ? $(element) : element;
    if (e.textContent !== text) {
      e.textContent = text;
    }
    if ((e.getAttribute("role") === "alert" || e.classList.contains("message")) &&
        e.hidden !== (text === "")) {
      e.hidden = text === "";
      relayout(); // the rows may have moved
    }
  }

  function capitalised(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // What went wrong, in words a person can act on.
  function describe(error) {
    if (error instanceof TypeError || error.name === "AbortError") {
      return "the service is not reachable; the page keeps trying";
    }
    return error.message;
  }

  class ApiError extends Error {}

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
    let answer;
    try {
      answer = await fetch(path, init);
    } catch (e) {
      setConnected(false);
      throw e;
    }
    setConnected(true);
    if (answer.status === 401) {
      location.assign("/");
      throw new ApiError("signed out");
    }
    if (!answer.ok) {
      let text = "the service answered " + answer.status;
      try {
        const error = await answer.json();
        if (typeof error.error === "string") {
          text = error.error;
        }
      } catch (e) {
        // no JSON: the status says enough
      }
      throw new ApiError(text);
    }
    return answer;
  }

  // ---- Connection state: said at once in both directions, and what needs the server waits.

  function setConnected(now) {
    if (connected === now) {
      return;
    }
    connected = now;
    const conn = $("conn");
    conn.dataset.state = now ? "connected" : "offline";
    say(conn, now ? "Connected" : "Not connected: retrying");
    $("offline-note").hidden = now;
    if (!now) {
      setText($("status"), "Not connected");
    }
    if (now && doc) {
      setText($("status"), doc.status);
    }
    updateControls();
    draw();
  }

  function serverOff() {
    return connected !== true;
  }

  // Buttons keep focus while they wait or are off (aria-disabled, not disabled).
  function updateControls() {
    for (const button of document.querySelectorAll("[data-server]")) {
      let off = serverOff() || busy.has(button);
      let why = serverOff() ? "offline-note" : "";
      if (button.id === "refresh" && doc && doc.scanning) {
        off = true;
      }
      if (button.id === "undo") {
        off = off || lastBulk === null;
        setText(button, lastBulk ? "Undo: " + lastBulk.label : "Undo");
      }
      button.setAttribute("aria-disabled", off ? "true" : "false");
      if (why) {
        button.setAttribute("aria-describedby", why);
      } else {
        button.removeAttribute("aria-describedby");
      }
    }
  }

  function isOff(button) {
    return button.getAttribute("aria-disabled") === "true";
  }

  // A button's request: its error shows beside the buttons, naming the button.
  async function act(button, path, body, done) {
    if (isOff(button)) {
      return;
    }
    busy.add(button);
    updateControls();
    say("action-error", "");
    try {
      await sendPaths(path, body);
      if (done) {
        done();
      }
    } catch (e) {
      if (!(e instanceof ApiError) || e.message !== "signed out") {
        say("action-error", capitalised(button.textContent.trim()) + " did not happen: " +
          describe(e) + ".");
      }
    } finally {
      busy.delete(button);
      updateControls();
    }
  }

  // Paths go in bodies below the server's bound; a longer list goes in parts.
  async function sendPaths(path, body) {
    if (!body || !body.paths) {
      return api(path, body);
    }
    let part = [];
    let size = 0;
    for (const p of body.paths) {
      if (size + p.length > 900000 && part.length > 0) {
        await api(path, { paths: part });
        part = [];
        size = 0;
      }
      part.push(p);
      size += p.length + 8;
    }
    return api(path, { paths: part });
  }

  // ---- The model

  function remember(p) {
    p.hay = (p.title + "\n" + p.path + "\n" + p.version + "\n" + p.description).toLowerCase();
    packages.set(p.path, p);
  }

  function take(next) {
    if (next.unchanged) {
      return;
    }
    if (next.packages) {
      packages.clear();
      for (const p of next.packages) {
        remember(p);
      }
    } else {
      for (const p of next.changed) {
        remember(p);
      }
    }
    for (const path of rowErrors.keys()) {
      if (!packages.has(path)) {
        rowErrors.delete(path);
      }
    }
    ordered = Array.from(packages.values()).sort((a, b) => a.row - b.row);
    const { packages: _all, changed: _changed, ...status } = next;
    doc = status;
  }

  function problemCount(list) {
    let n = 0;
    for (const p of list) {
      n += p.problem ? 1 : 0;
    }
    return n;
  }

  const compare = {
    title: (a, b) => a.row - b.row, // the catalogue's own order is the title order
    version: (a, b) => collator.compare(a.version, b.version) || a.row - b.row,
    path: (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0),
    published: (a, b) => (b.published - a.published) || a.row - b.row,
  };

  function derive() {
    const text = $("search").value.trim().toLowerCase();
    const filter = $("filter").value;
    shown = ordered.filter((p) => {
      const published = pending.has(p.path) ? pending.get(p.path) : p.published;
      // "missing" names lines of selected.txt without a package: no row is one of them.
      if ((filter === "published" && !published) || (filter === "unpublished" && published) ||
          (filter === "problem" && !p.problem) || filter === "missing") {
        return false;
      }
      return text === "" || p.hay.includes(text);
    });
    if (sortKey !== "title") {
      shown.sort(compare[sortKey]);
    }
    if (sortDown) {
      shown.reverse();
    }
  }

  // ---- The rows in view

  function setText(element, text) {
    if (element.textContent !== text) {
      element.textContent = text;
    }
  }

  function cell(tr, className) {
    const td = document.createElement("td");
    td.className = className;
    tr.append(td);
    return td;
  }

  let made = 0;

  function makeRow() {
    const n = made++;
    const tr = document.createElement("tr");
    tr.className = "pkg";
    const check = cell(tr, "col-check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.id = "publish-" + n;
    const label = document.createElement("label");
    label.htmlFor = box.id;
    label.className = "visually-hidden";
    check.append(box, label);
    cell(tr, "col-icon");
    const title = cell(tr, "col-title");
    const name = document.createElement("span");
    name.className = "title";
    name.dir = "auto";
    const note = document.createElement("span");
    note.className = "note-line";
    note.id = "note-" + n;
    title.append(name, note);
    box.setAttribute("aria-describedby", note.id);
    cell(tr, "col-version").dir = "auto";
    cell(tr, "col-description").dir = "auto";
    cell(tr, "col-path").dir = "auto";
    const more = document.createElement("button");
    more.type = "button";
    more.className = "small more";
    more.textContent = "Details";
    const remove = document.createElement("button"); // upload.js handles it
    remove.type = "button";
    remove.className = "small remove";
    remove.textContent = "Remove";
    cell(tr, "col-more").append(more, remove);
    return tr;
  }

  function fillRow(tr, p, index) {
    const [check, iconCell, titleCell, version, description, path, more] = tr.cells;
    tr.dataset.path = p.path;
    tr.setAttribute("aria-rowindex", String(index + 2));
    const box = check.firstChild;
    const published = pending.has(p.path) ? pending.get(p.path) : p.published;
    box.checked = published;
    box.setAttribute("aria-disabled", serverOff() ? "true" : "false");
    tr.classList.toggle("published", published);
    tr.classList.toggle("blank", !p.title);
    tr.classList.toggle("has-icon", p.icon);
    setText(check.lastChild, "Publish " + (p.title || p.path));
    more.firstChild.setAttribute("aria-label", "Details of " + (p.title || p.path));
    more.lastChild.setAttribute("aria-label", "Remove " + (p.title || p.path));

    // The address carries the icon's version: the browser keeps each icon and asks again only
    // for one that changed.
    const iconKey = p.icon ? p.path + "\n" + (p.iconVersion || "") : "";
    if (iconCell.dataset.key !== iconKey) {
      iconCell.dataset.key = iconKey;
      iconCell.replaceChildren();
      if (p.icon) {
        const img = document.createElement("img");
        img.alt = "";
        img.decoding = "async";
        img.src = "/api/icon?path=" + encodeURIComponent(p.path) +
          (p.iconVersion ? "&v=" + encodeURIComponent(p.iconVersion) : "");
        // In the package's own shape, which the catalogue's copy, shrunk side by side to the
        // window's box, may have lost; never larger than that box.
        if (p.iconWidth > 0 && p.iconHeight > 0) {
          const scale = Math.min(1, 49 / p.iconWidth, 40 / p.iconHeight);
          img.width = Math.max(1, Math.round(p.iconWidth * scale));
          img.height = Math.max(1, Math.round(p.iconHeight * scale));
        }
        iconCell.append(img);
      }
    }

    const [name, note] = titleCell.children;
    setText(name, p.title || "No title");
    name.title = p.title;
    name.classList.toggle("none", !p.title);
    const error = rowErrors.get(p.path);
    setText(note, error ? error : p.problem ? "Problem: " + p.problem : "");
    note.title = note.textContent;
    note.className = error ? "note-line row-error" : p.problem ? "note-line problem" : "note-line";
    if (error) {
      note.setAttribute("role", "alert");
    } else {
      note.removeAttribute("role");
    }
    setText(version, p.version);
    setText(description, p.description);
    description.title = p.description;
    setText(path, p.path);
    path.title = p.path;
  }

  const drawn = new Map(); // path -> its row, for the rows in the table now
  const spare = [];
  const topPad = document.createElement("tr");
  const bottomPad = document.createElement("tr");
  for (const pad of [topPad, bottomPad]) {
    pad.className = "pad";
    pad.setAttribute("aria-hidden", "true");
    const td = document.createElement("td");
    td.colSpan = 7;
    pad.append(td);
  }

  let drawQueued = false;
  function queueDraw() {
    if (!drawQueued) {
      drawQueued = true;
      requestAnimationFrame(() => {
        drawQueued = false;
        draw();
      });
    }
  }

  // Where the rows begin in the document, and whether the row height was checked: both read
  // the layout, which costs a whole layout pass after each change of the table, so they are
  // read again only when something above the rows or the window's size changed.
  let rowsTop = null;
  let measured = false;
  function relayout() {
    rowsTop = null;
    measured = false;
    queueDraw();
  }

  function draw() {
    if (rowsTop === null) {
      rowsTop = rowsBody.getBoundingClientRect().top + window.scrollY;
    }
    const top = rowsTop - window.scrollY; // the first row's place, as scrolled
    const viewFirst = Math.max(0, Math.floor(-top / rowHeight));
    const viewLast = Math.min(shown.length, Math.ceil((window.innerHeight - top) / rowHeight));
    // A jump (a long scroll, a search) brings a screenful of new rows: those in view come in
    // this frame, the margin in the next, so that no one frame draws both. Not while a row has
    // the focus, which may be in the margin.
    let fresh = 0;
    for (let i = viewFirst; i < viewLast; i++) {
      fresh += drawn.has(shown[i].path) ? 0 : 1;
    }
    const margin = fresh > (viewLast - viewFirst) / 2 &&
      !rowsBody.contains(document.activeElement) ? 0 : OVERSCAN;
    if (margin === 0) {
      queueDraw();
    }
    const first = Math.max(0, viewFirst - margin);
    const last = Math.min(shown.length, viewLast + margin);
    const want = shown.slice(first, Math.max(first, last));
    const keep = new Set(want.map((p) => p.path));
    for (const [path, tr] of drawn) {
      if (!keep.has(path)) {
        drawn.delete(path);
      }
    }
    // When no row stays, the rows take the new packages where they stand: rows that leave and
    // enter the table cost a new layout of each. Never the one with the focus, which would then
    // be on another package.
    const free = [];
    for (const tr of Array.from(rowsBody.children)) {
      if (tr.classList.contains("pkg") && drawn.get(tr.dataset.path) !== tr) {
        if (drawn.size === 0 && !tr.contains(document.activeElement)) {
          free.push(tr);
        } else {
          tr.remove();
          spare.push(tr);
        }
      }
    }
    topPad.firstChild.style.height = first * rowHeight + "px";
    bottomPad.firstChild.style.height = (shown.length - first - want.length) * rowHeight + "px";
    // Rows already in place stay where they are, so a focused check box keeps its focus.
    const sequence = [topPad];
    want.forEach((p, i) => {
      let tr = drawn.get(p.path);
      if (!tr) {
        tr = free.shift() || spare.pop() || makeRow();
        drawn.set(p.path, tr);
      }
      fillRow(tr, p, first + i);
      sequence.push(tr);
    });
    for (const tr of free) {
      tr.remove();
      spare.push(tr);
    }
    sequence.push(bottomPad);
    sequence.forEach((tr, i) => {
      if (rowsBody.children[i] !== tr) {
        rowsBody.insertBefore(tr, rowsBody.children[i] || null);
      }
    });
    while (rowsBody.children.length > sequence.length) {
      rowsBody.lastChild.remove();
    }
    table.setAttribute("aria-rowcount", String(shown.length + 1));
    measure(want.length);
  }

  // Every row has one height by the style sheet; the distance between two drawn rows is it,
  // margins of the narrow layout's cards included.
  function measure(count) {
    if (count < 2 || measured) {
      return;
    }
    measured = true;
    const a = rowsBody.children[1];
    const b = rowsBody.children[2];
    const step = b.getBoundingClientRect().top - a.getBoundingClientRect().top;
    if (step > 0 && Math.abs(step - rowHeight) > 0.5) {
      rowHeight = step;
      rowsTop = null;
      queueDraw();
    }
  }

  function showAll() {
    derive();
    draw();
    setText($("shown"), number.format(shown.length));
    $("no-match").hidden = shown.length !== 0 || ordered.length === 0 ||
      $("filter").value === "missing";
    document.dispatchEvent(new CustomEvent("tovimo:filter", { detail: $("filter").value }));
  }

  function render() {
    // The missing lines' part of the page follows the same document.
    document.dispatchEvent(new CustomEvent("tovimo:document", { detail: doc }));
    setText($("total"), number.format(doc.total));
    setText($("published"), number.format(doc.published));
    if (connected) {
      setText($("status"), doc.status);
    }
    const link = $("list-url");
    setText(link, doc.listUrl);
    if (/^https?:\/\//.test(doc.listUrl)) {
      link.href = doc.listUrl;
    }
    const scan = $("scan");
    scan.hidden = !doc.scanning;
    if (doc.scanning) {
      const progress = $("progress");
      const { position, total } = doc.progress || { position: 0, total: 0 };
      progress.max = Math.max(total, 1);
      progress.value = Math.min(position, progress.max);
      setText($("progress-label"), total > 0
        ? "Scanning: " + position + " of " + total + " packages"
        : "Scanning: looking for packages");
    }
    const empty = $("empty");
    empty.hidden = doc.scanning || ordered.length !== 0;
    if (!empty.hidden) {
      const folder = document.createElement("code");
      folder.textContent = doc.folder;
      folder.dir = "auto";
      empty.replaceChildren("No widget packages were found in the widgets folder ", folder,
        ". Put widget packages (.zip files) there, at any depth, then press Refresh.");
    }
    table.hidden = ordered.length === 0;
    updateControls();
    rowsTop = null; // the messages and the progress above the rows may have changed
    showAll();
    setText($("live"), doc.scanning ? "" : doc.total + " widgets, " + doc.published +
      " published");
  }

  // ---- Ticks, one row at a time

  rowsBody.addEventListener("click", (event) => {
    const box = event.target.closest("input[type=checkbox]");
    if (box && box.getAttribute("aria-disabled") === "true") {
      event.preventDefault(); // off while not connected; the note above says why
    }
    const more = event.target.closest("button.more");
    if (more) {
      openDetails(more, more.closest("tr").dataset.path);
    }
  });

  rowsBody.addEventListener("change", (event) => {
    const box = event.target;
    const tr = box.closest("tr");
    const path = tr.dataset.path;
    const want = box.checked;
    const p = packages.get(path);
    pending.set(path, want);
    rowErrors.delete(path);
    tr.classList.toggle("published", want);
    api(want ? "/api/publish" : "/api/unpublish", { paths: [path] }).then(() => {
      pending.delete(path);
    }, (e) => {
      pending.delete(path);
      if (e instanceof ApiError && e.message === "signed out") {
        return;
      }
      const what = (want ? "Not published: " : "Not unpublished: ") + describe(e) + ".";
      rowErrors.set(path, what);
      setText($("live"), (p && p.title ? p.title : path) + ": " + what);
    }).finally(() => {
      showAll();
    });
  });

  // ---- Bulk changes: each says what it did and how many rows with a problem it took along.

  // `endpoint`: the call that does it, when it is not a publish or unpublish of the paths.
  function bulk(button, publish, list, label, endpoint) {
    const change = list.filter((p) => p.published !== publish).map((p) => p.path);
    if (change.length === 0) {
      say("action-note", publish ? "Every package shown is published already."
        : "No package shown is published.");
      return;
    }
    const problems = problemCount(list.filter((p) => p.published !== publish));
    const call = endpoint || (publish ? "/api/publish" : "/api/unpublish");
    act(button, call, endpoint ? undefined : { paths: change }, () => {
      lastBulk = { label: label + " (" + number.format(change.length) + ")", paths: change,
        publish };
      let text = (publish ? "Published " : "Unpublished ") + number.format(change.length) +
        (change.length === 1 ? " package" : " packages");
      if (problems > 0) {
        text += publish
          ? "; " + number.format(problems) + " of them " + (problems === 1 ? "has" : "have") +
            " a problem, so clients cannot use " + (problems === 1 ? "it" : "them")
          : ", " + number.format(problems) + " of them with a problem";
      }
      say("action-note", text + ".");
    });
  }

  function undo(button) {
    if (!lastBulk) {
      return;
    }
    const last = lastBulk;
    const paths = last.paths.filter((path) => packages.has(path));
    act(button, last.publish ? "/api/unpublish" : "/api/publish", { paths }, () => {
      lastBulk = null;
      say("action-note", "Undone: " + last.label + ".");
    });
  }

  // ---- Details: what clients will see, and the file's size and time.

  async function openDetails(button, path) {
    const p = packages.get(path);
    const dialog = $("details");
    detailsFor = button;
    setText($("details-title"), p && p.title ? p.title : path);
    for (const id of ["details-path", "details-published", "details-list-title",
      "details-download", "details-size", "details-modified"]) {
      setText($(id), "…");
    }
    say("details-error", "");
    dialog.showModal();
    try {
      const answer = await fetch("/api/widget?path=" + encodeURIComponent(path),
        { credentials: "same-origin", cache: "no-store" });
      setConnected(true);
      if (!answer.ok) {
        const error = await answer.json().catch(() => ({}));
        throw new ApiError(error.error || "the service answered " + answer.status);
      }
      const d = await answer.json();
      setText($("details-path"), d.path);
      setText($("details-published"), d.published
        ? "Yes: clients see it on the widget list"
        : "No: clients see it once it is published");
      setText($("details-list-title"), d.list.title);
      setText($("details-download"), d.list.download);
      setText($("details-size"), d.size === null ? "Unknown: " + d.fileError
        : number.format(d.size) + " bytes");
      setText($("details-modified"), d.modified === null ? "Unknown"
        : new Date(d.modified).toLocaleString());
    } catch (e) {
      if (e instanceof TypeError) {
        setConnected(false);
      }
      say("details-error", "The details cannot be shown: " + describe(e) + ".");
    }
  }

  // ---- Long poll: the first answer is the whole list; each later one what changed since.

  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

  async function follow() {
    let failures = 0;
    let recheck = false; // a proxy gave up on the last wait
    let lastRecheck = -Infinity;
    for (;;) {
      // After a failure the first request asks not to wait, so that "Connected" comes at once.
      const waits = doc !== null && failures === 0 && !recheck;
      const since = doc === null ? ""
        : "?since=" + encodeURIComponent(String(doc.version)) + (waits ? "" : "&wait=0");
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), LONG_POLL_ABORT);
      try {
        const answer = await fetch("/api/widgets" + since, {
          credentials: "same-origin",
          cache: "no-store",
          signal: abort.signal,
        });
        if (answer.status === 401) {
          location.assign("/");
          return;
        }
        if (answer.status === 504 && waits && performance.now() - lastRecheck > 10000) {
          // A proxy in front that waits less long than the service: not a sign that the
          // service is gone, unless a request that does not wait fails too. Not more often
          // than this, so that a proxy that never waits is a failure with its pauses.
          recheck = true;
          lastRecheck = performance.now();
          continue;
        }
        if (!answer.ok) {
          throw new Error("the service answered " + answer.status);
        }
        const next = await answer.json();
        failures = 0;
        recheck = false;
        setConnected(true);
        const first = doc === null;
        take(next);
        if (!next.unchanged) {
          if (doc.total !== packages.size) {
            doc = null; // out of step: start again from the whole list
            continue;
          }
          render();
          // For the benchmark: when the first rows are painted, and when the whole list is.
          if (first) {
            requestAnimationFrame(() => performance.mark("tovimo:first-rows"));
          }
          if (!doc.scanning && performance.getEntriesByName("tovimo:all-rows").length === 0) {
            requestAnimationFrame(() => performance.mark("tovimo:all-rows"));
          }
        }
      } catch (e) {
        failures++;
        setConnected(false);
        // Soon enough that "Connected" follows the service's return within a second or two.
        await sleep(Math.min(250 * failures, 1500));
      } finally {
        clearTimeout(timer);
      }
    }
  }

  // ---- Wiring

  function wire() {
    const on = (id, handler) => {
      const button = $(id);
      button.addEventListener("click", () => handler(button));
    };
    on("select-all", (b) => bulk(b, true, ordered, "Select All", "/api/select-all"));
    on("deselect-all", (b) => bulk(b, false, ordered, "Deselect All", "/api/deselect-all"));
    on("publish-shown", (b) => bulk(b, true, shown, "Publish all shown"));
    on("unpublish-shown", (b) => bulk(b, false, shown, "Unpublish all shown"));
    on("undo", (b) => undo(b));
    on("refresh", (b) => act(b, "/api/refresh"));
    on("show-all", () => {
      $("search").value = "";
      $("filter").value = "all";
      showAll();
      $("search").focus();
    });
    on("copy-url", copyAddress);
    for (const event of ["input", "change", "search"]) {
      $("search").addEventListener(event, showAll);
    }
    $("filter").addEventListener("change", showAll);
    for (const th of document.querySelectorAll("th[data-sort]")) {
      th.querySelector("button").addEventListener("click", () => {
        const key = th.dataset.sort;
        sortDown = key === sortKey ? !sortDown : false;
        sortKey = key;
        for (const other of document.querySelectorAll("th[data-sort]")) {
          if (other === th) {
            other.setAttribute("aria-sort", sortDown ? "descending" : "ascending");
          } else {
            other.removeAttribute("aria-sort");
          }
        }
        showAll();
      });
    }
    // The toolbar grows and shrinks with its notes, and the rows move with it.
    new ResizeObserver(relayout).observe($("toolbar"));
    window.addEventListener("scroll", queueDraw, { passive: true });
    window.addEventListener("resize", relayout);
    const dialog = $("details");
    $("details-close").addEventListener("click", () => dialog.close());
    dialog.addEventListener("close", () => {
      if (detailsFor && detailsFor.isConnected) {
        detailsFor.focus();
      }
    });
    $("sign-out").addEventListener("click", async () => {
      try {
        await api("/api/signout");
      } catch (e) {
        // signed out either way once the page is left
      }
      location.assign("/");
    });
  }

  async function copyAddress() {
    const url = $("list-url").textContent;
    try {
      if (!navigator.clipboard) {
        throw new Error("no clipboard");
      }
      await navigator.clipboard.writeText(url);
    } catch (e) {
      // Pages that are not served over https or from this machine have no clipboard API.
      const field = document.createElement("textarea");
      field.value = url;
      field.setAttribute("readonly", "");
      field.className = "visually-hidden";
      document.body.append(field);
      field.select();
      const done = document.execCommand("copy");
      field.remove();
      if (!done) {
        say("copy-note", "The browser does not allow copying here: select the address and " +
          "copy it by hand.");
        return;
      }
    }
    say("copy-note", "Copied.");
    setTimeout(() => say("copy-note", ""), 4000);
  }

  async function start() {
    wire();
    updateControls();
    const session = fetch("/api/session", { credentials: "same-origin", cache: "no-store" });
    follow();
    try {
      const answer = await session;
      if (answer.status === 401) {
        location.assign("/");
        return;
      }
      csrf = (await answer.json()).csrf || "";
    } catch (e) {
      say("message", "The connection to Tovimo Widgets is lost; reload the page to try again.");
    }
  }

  start();
})();
