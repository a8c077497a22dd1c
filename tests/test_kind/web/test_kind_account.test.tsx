// An account of the test-only kind in the page: the page is given the account as the back end sends it (its
// kind's name and the capabilities its provider reports) and the kind's entry in its table of kinds (what
// the kind's record gives the page), both kept in test_kind_account.json and checked against the program by
// test_kind_core_test, and offers exactly the actions that record allows.
import {
  fireEvent,
  render,
  screen,
  waitFor,
  within,
} from "@testing-library/react";
import {
  registerKindBehaviour,
  type AccountBehaviour,
} from "../../../web/src/accounts/behaviour";
import type { Account } from "../../../web/src/bindings";
import { setTransport } from "../../../web/src/bridge";
import {
  fakeHandlers,
  fakeTransport,
  makeMailbox,
} from "../../../web/src/fake_bridge";
import { MainWindow } from "../../../web/src/mail/MainWindow";
import answered from "./test_kind_account.json";

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));

async function openTestKindAccount() {
  const box = makeMailbox(3);
  const sent = answered as unknown as Pick<Account, "kind" | "capabilities"> & {
    behaviour: AccountBehaviour;
  };
  registerKindBehaviour(sent.kind, sent.behaviour);
  box.accounts[0] = {
    ...box.accounts[0],
    display_name: "Test service",
    kind: sent.kind,
    capabilities: sent.capabilities,
  };
  setTransport(fakeTransport(box, fakeHandlers(box)));
  render(<MainWindow now={NOW} />);
  const list = await screen.findByRole("listbox", { name: "Messages" });
  await waitFor(() =>
    expect(within(list).getAllByRole("option")).toHaveLength(3),
  );
  await screen.findByText("Test service");
  return { box, list };
}

const row = (list: HTMLElement, id: string) =>
  list.querySelector<HTMLElement>(`#message-row-${id}`)!;
const button = (name: string) =>
  screen.getByRole("button", { name }) as HTMLButtonElement;
const calls = (box: ReturnType<typeof makeMailbox>, cmd: string) =>
  box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("an account of a kind defined by the tests alone", () => {
  it("lists its messages and offers flags, moves and deletion, but no writing", async () => {
    const { box, list } = await openTestKindAccount();
    expect(within(list).getByText("Message number 0")).toBeTruthy();
    fireEvent.click(row(list, "1001"));
    await waitFor(() => expect(button("Flag message").disabled).toBe(false));
    for (const offered of ["Mark unread", "Archive", "Move to…", "Delete"])
      expect(button(offered).disabled, offered).toBe(false);
    for (const refused of ["Reply", "Reply all", "Forward"])
      expect(button(refused).disabled, refused).toBe(true);

    fireEvent.click(button("Flag message"));
    await waitFor(() =>
      expect(calls(box, "messages.set_flags")).toEqual([
        { ids: ["1001"], patch: { flagged: true } },
      ]),
    );
    fireEvent.click(button("Archive"));
    await waitFor(() =>
      expect(calls(box, "messages.move")).toEqual([
        { ids: ["1001"], targetFolderId: "13" },
      ]),
    );
  });

  it("moves within the account through the server though it imports nothing", async () => {
    const { list } = await openTestKindAccount();
    fireEvent.click(row(list, "1002"));
    fireEvent.click(button("Move to…"));
    const dialog = await screen.findByRole("dialog", {
      name: "Move selected messages to a folder",
    });
    const names = within(dialog)
      .getAllByRole("option")
      .filter((o) => o.getAttribute("aria-disabled") !== "true")
      .map((o) => o.querySelector(".folder-name")!.textContent);
    expect(names).toEqual(expect.arrayContaining(["Archive", "Deleted Items"]));
  });

  it("deletes to its trash, and there for good", async () => {
    const { box, list } = await openTestKindAccount();
    fireEvent.click(row(list, "1000"));
    fireEvent.click(button("Delete"));
    await waitFor(() =>
      expect(calls(box, "messages.move")).toEqual([
        { ids: ["1000"], targetFolderId: "12" },
      ]),
    );

    for (const m of box.messages) m.folder_id = "12";
    fireEvent.click(
      screen.getAllByText("Deleted Items", { selector: ".folder-name" })[1],
    );
    await waitFor(() =>
      expect(within(list).getAllByRole("option").length).toBeGreaterThan(0),
    );
    fireEvent.click(row(list, "1001"));
    fireEvent.click(button("Delete"));
    fireEvent.click(
      within(await screen.findByRole("alertdialog")).getByRole("button", {
        name: "Delete permanently",
      }),
    );
    await waitFor(() =>
      expect(calls(box, "messages.delete")).toEqual([
        { ids: ["1001"], permanent: true },
      ]),
    );
  });
});
