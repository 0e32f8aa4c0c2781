// Only what is on screen is in the document: big grids and lists stay smooth.

// Cards of a fixed aspect laid out in rows inside `scroller`.
export function virtualGrid(scroller, container, items, renderItem, { min = 168, max = 216, extra = 56 } = {}) {
  const viewport = document.createElement("div");
  viewport.className = "grid-viewport";
  container.append(viewport);
  const nodes = new Map();
  let columns = 1, cell = min, rowHeight = min + extra, frame = 0;

  function layout() {
    const width = viewport.clientWidth || container.clientWidth || 800;
    columns = Math.max(1, Math.floor(width / min));
    cell = Math.min(max, width / columns);
    columns = Math.max(1, Math.floor(width / cell));
    rowHeight = cell + extra;
    viewport.style.height = `${Math.ceil(items.length / columns) * rowHeight}px`;
    for (const node of nodes.values()) node.remove();
    nodes.clear();
    draw();
  }

  function draw() {
    frame = 0;
    const top = scroller.scrollTop - viewport.offsetTop;
    const first = Math.max(0, Math.floor(top / rowHeight) - 2) * columns;
    const last = Math.min(items.length, (Math.ceil((top + scroller.clientHeight) / rowHeight) + 2) * columns);
    for (const [i, node] of nodes) {
      if (i < first || i >= last) { node.remove(); nodes.delete(i); }
    }
    for (let i = first; i < last; i++) {
      if (nodes.has(i)) continue;
      const node = renderItem(items[i], i);
      node.style.width = `${cell}px`;
      node.style.left = `${(i % columns) * cell}px`;
      node.style.top = `${Math.floor(i / columns) * rowHeight}px`;
      viewport.append(node);
      nodes.set(i, node);
    }
  }

  const onScroll = () => { if (!frame) frame = requestAnimationFrame(draw); };
  const resize = new ResizeObserver(() => layout());
  scroller.addEventListener("scroll", onScroll, { passive: true });
  resize.observe(viewport);
  layout();
  return () => { scroller.removeEventListener("scroll", onScroll); resize.disconnect(); };
}

// Rows of a fixed height.
export function virtualList(scroller, container, items, renderRow, rowHeight = 40) {
  const viewport = document.createElement("div");
  viewport.style.position = "relative";
  viewport.style.height = `${items.length * rowHeight}px`;
  container.append(viewport);
  const nodes = new Map();
  let frame = 0;
  function draw() {
    frame = 0;
    const top = scroller.scrollTop - viewport.offsetTop;
    const first = Math.max(0, Math.floor(top / rowHeight) - 10);
    const last = Math.min(items.length, Math.ceil((top + scroller.clientHeight) / rowHeight) + 10);
    for (const [i, node] of nodes) {
      if (i < first || i >= last) { node.remove(); nodes.delete(i); }
    }
    for (let i = first; i < last; i++) {
      if (nodes.has(i)) continue;
      const node = renderRow(items[i], i);
      node.style.position = "absolute";
      node.style.left = "0";
      node.style.right = "0";
      node.style.top = `${i * rowHeight}px`;
      viewport.append(node);
      nodes.set(i, node);
    }
  }
  const onScroll = () => { if (!frame) frame = requestAnimationFrame(draw); };
  scroller.addEventListener("scroll", onScroll, { passive: true });
  const resize = new ResizeObserver(() => draw());
  resize.observe(scroller);
  draw();
  return {
    // Row i drawn now (scrolled to if it lies outside the view), for the keyboard.
    reveal(i) {
      if (i < 0 || i >= items.length) return null;
      const top = viewport.offsetTop + i * rowHeight;
      if (top < scroller.scrollTop) scroller.scrollTop = top;
      else if (top + rowHeight > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = top + rowHeight - scroller.clientHeight;
      draw();
      return nodes.get(i) || null;
    },
    refresh() { for (const node of nodes.values()) node.remove(); nodes.clear(); draw(); },
    destroy() { scroller.removeEventListener("scroll", onScroll); resize.disconnect(); },
  };
}
